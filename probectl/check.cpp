// The checks, in the order the agent meets their subjects: its user, the
// configuration directory, config.json (working directory, then
// configuration directory), logging.json (working directory, then its
// config/), the state documents, the network a registration describes, and
// with --dial the server.
#include "probectl/check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>

#include "auth/registration.h"
#include "central/client/reach.h"
#include "commons/ascii.h"
#include "commons/path.h"
#include "config/agent_paths.h"
#include "config/describe_records.h"
#include "main/liveness.h"
#include "probectl/access.h"
#include "probectl/agent_user.h"
#include "probectl/agents.h"
#include "probectl/dial.h"
#include "probectl/document.h"
#include "probectl/findings.h"
#include "probectl/state.h"
#include "probectl/suggest.h"
#include "shared/config/config.h"
#include "shared/config/positions.h"
#include "shared/logging/logging_config.h"
#include "shared/util/net/gateway/gateway.h"
#include "util/url/url.h"

namespace probectl {
namespace {

namespace cfg = shared::config;

// A document of nothing but strange keys gets a few lines, not thousands.
constexpr size_t kUnknownShown = 20;
// What the package ships in config.json until the operator fills it in.
constexpr std::string_view kPlaceholderKey = "replace-with-your-api-key";

// Where a field was last set by a document.
struct Place {
  // The document that set the field last, so a finding names the one whose value counts.
  std::string file;
  cfg::TextPosition at;
};
using Places = std::map<std::string, Place>;

std::string Quoted(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += ", ";
    out += "\"" + k + "\"";
  }
  return out;
}

std::string At(const cfg::TextPosition& at) { return fmt::format("{}:{}", at.line, at.column); }

void ReportUnknown(const std::string& file, const cfg::DocumentKey& key, Findings& findings) {
  // The path is dotted; its last part is compared with the keys of the same object, so
  // "central.ulr" is matched as "ulr". The finding still shows the full path.
  const size_t dot = key.path.rfind('.');
  const std::string own = dot == std::string::npos ? key.path : key.path.substr(dot + 1);
  std::string hint;
  if (auto close = ClosestKey(own, key.known_keys)) {
    hint = fmt::format("did you mean \"{}\"?", *close);
  } else {
    hint = fmt::format("the keys here are {}", Quoted(key.known_keys));
  }
  findings.Warning(file, key.at, fmt::format("unknown key \"{}\" is ignored; {}", key.path, hint));
}

// Keys of one object that set the same field, "apiKey" and "apikey" say:
// the reader applies them in order, so the last one wins without a word.
void ReportRepeated(const std::string& file, const std::vector<cfg::DocumentKey>& keys,
                    Findings& findings) {
  // Grouped by the field set, not by spelling, since "apiKey" and "apikey" differ as text. The
  // pointers lead into `keys`, which must outlive the map.
  std::map<std::string, std::vector<const cfg::DocumentKey*>> by_field;
  for (const cfg::DocumentKey& key : keys) {
    if (key.known && key.replaces) by_field[key.field].push_back(&key);
  }
  for (const auto& [field, set] : by_field) {
    if (set.size() < 2) continue;
    std::string others;
    // Stops before the last key, which is the one taken: for three keys the first two are listed
    // with their positions and the finding points at the third.
    for (size_t i = 0; i + 1 < set.size(); ++i) {
      if (!others.empty()) others += ", ";
      others += fmt::format("\"{}\" ({})", set[i]->path, At(set[i]->at));
    }
    const cfg::DocumentKey& taken = *set.back();
    findings.Error(file, taken.at,
                   fmt::format("\"{}\" sets the same field as {}: the agent silently takes the "
                               "last of them, \"{}\"",
                               taken.path, others, taken.path));
  }
}

// The documents of one load, read as the agent's Load reads them; stops at
// the first one that fails, as the agent does. Positions of the fields set
// go into `places`.
bool LoadInspected(cfg::Target target, const std::vector<std::string>& files, Findings& findings,
                   Places& places) {
  // When the working directory is the configuration directory, `files` can name one file twice. It
  // is still read twice, as the agent does, but the findings about its keys are given once.
  std::set<std::string> reported;
  for (const std::string& file : files) {
    auto data = ReadDocument(file);
    if (!data) {
      findings.Error(file, std::nullopt, data.error().message());
      return false;
    }
    const cfg::Inspection seen = cfg::InspectData(target, cfg::Extension(file), *data);
    const bool again = !reported.insert(file).second;  // the same file, read twice
    size_t unknown = 0;
    for (const cfg::DocumentKey& key : seen.keys) {
      // Overwritten by each later document, so the place left is that of the last one to set the
      // field.
      if (key.known) {
        // The count goes on past the limit so that the rest can be summed up: 25 unknown keys give
        // 20 lines and "5 more unknown keys are ignored".
        places[key.field] = Place{file, key.at};
      } else if (!again && ++unknown <= kUnknownShown) {
        ReportUnknown(file, key, findings);
      }
    }
    if (!again && unknown > kUnknownShown) {
      findings.Warning(file, std::nullopt,
                       fmt::format("{} more unknown keys are ignored", unknown - kUnknownShown));
    }
    if (!again) ReportRepeated(file, seen.keys, findings);
    // Tested after the keys are reported, so that a document that fails half way still gets
    // findings for the keys that were seen.
    if (!seen.decoded) {
      findings.Error(file, seen.error_at, seen.decoded.error().message());
      return false;
    }
  }
  return true;
}

// Paths the agent would look at but skips, since they are no regular files.
void ReportSkipped(const std::vector<std::string>& paths, Findings& findings) {
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    // CheckConfig passes the same path twice when it runs in the configuration directory; the set
    // keeps the finding to one.
    if (!seen.insert(path).second) continue;
    const FileInfo info = Inspect(path);
    // A missing path is no finding here, as each document may be absent from one of its places.
    if (info.kind == FileKind::kDirectory || info.kind == FileKind::kOther) {
      findings.Warning(path, std::nullopt,
                       fmt::format("is {}, not a file; the agent skips it", info.kind_text));
    }
  }
}

// Documents the agent reads at its start: one it cannot reach is taken for
// missing, one it cannot read stops the start.
void ReportUnreadable(const std::vector<std::string>& files, const AgentUser* user,
                      Findings& findings) {
  // No user could be chosen, so there is nobody to judge the permissions for; RunCheck has
  // reported that.
  if (user == nullptr) return;
  std::set<std::string> seen;
  for (const std::string& file : files) {
    if (!seen.insert(file).second) continue;
    if (auto problem = CheckAccess(*user, file, kRead)) {
      findings.Error(
          file, std::nullopt,
          problem->on_the_way
              ? problem->text + ": the agent does not see this file and starts without it"
              : problem->text + ": the agent does not start");
    }
  }
}

// Falls back to the name as given when it cannot be made absolute, so that findings have something
// to show.
std::string Resolved(std::string_view name) {
  auto path = cfg::ABSPathify(name);
  return path ? *path : std::string(name);
}

void CheckDirectory(const std::string& dir, const AgentUser* user, Findings& findings) {
  const FileInfo info = Inspect(dir);
  if (info.kind == FileKind::kMissing) {
    findings.Error(dir, std::nullopt,
                   "the configuration directory does not exist; the agent cannot keep its state "
                   "there");
    return;
  }
  if (info.kind != FileKind::kDirectory) {
    findings.Error(
        dir, std::nullopt,
        fmt::format("the configuration directory is {}, not a directory", info.kind_text));
    return;
  }
  // No return after this one: the mode bits say what others may do, the access check below what
  // the agent's user may do, and both can give a finding. Mode 0777 has the bit 0002 and is
  // reported, 0755 has not.
  if (info.mode & S_IWOTH) {
    findings.Error(dir, std::nullopt,
                   fmt::format("the configuration directory is writable by others (mode {:04o}): "
                               "anyone on the host can change what the agent reads and stores",
                               info.mode));
  }
  if (user == nullptr) return;
  // Saving writes a new file beside the old one and renames it, so the directory itself must be
  // writable and searchable.
  if (auto problem = CheckAccess(*user, dir, kWrite | kSearch)) {
    findings.Error(
        dir, std::nullopt,
        problem->text + ": the agent cannot save its state here and stops at its first save");
  }
}

// A host the documentation names reserve: it never leads to a server.
bool IsPlaceholderHost(std::string_view text) {
  const std::string host = commons::AsciiLower(text);
  for (std::string_view name : {"example.com", "example.net", "example.org"}) {
    // The added dot limits the match to whole labels: "api.example.com" matches, "myexample.com"
    // does not.
    if (host == name || host.ends_with("." + std::string(name))) return true;
  }
  return host == "example" || host == "invalid" || host.ends_with(".example") ||
         host.ends_with(".invalid");
}

// config.json; returns the server address when it is one the agent can dial.
std::optional<std::string> CheckConfig(const config::AgentPaths& paths, const AgentUser* user,
                                       Findings& findings) {
  const std::string& in_dir = paths.config_path;
  const std::string name(config::kConfigFileName);
  ReportSkipped({Resolved(name), in_dir}, findings);
  const std::vector<std::string> files = cfg::getConfigFiles(paths.configDir, {name});
  if (files.empty()) {
    const std::string cwd = Resolved(".");
    findings.Warning(in_dir, std::nullopt,
                     cwd == paths.configDir
                         ? std::string("no such file: only the environment configures the "
                                       "agent")
                         : fmt::format("no such file, nor in the working directory {}: "
                                       "only the environment configures the agent",
                                       cwd));
  }
  ReportUnreadable(files, user, findings);
  config::AllConfig merged;
  Places places;
  // A failed document ends the check here: `merged` would hold part of the values, and findings
  // about the rest would mislead.
  if (!LoadInspected(cfg::MakeTarget(merged), files, findings, places)) return std::nullopt;
  // `merged` is kept as the documents left it, while the environment is applied to the copy. A
  // field that differs between the two was set by the environment, which is how the findings below
  // choose where to point.
  config::AllConfig loaded = merged;
  if (auto st = cfg::unmarshalTags(cfg::MakeTarget(loaded), {cfg::getENVPrefix("")}); !st) {
    findings.Error("environment", std::nullopt, st.error().message());
    return std::nullopt;
  }
  // A setting found in no document is reported against the last one read, or the one in the
  // configuration directory when there is none.
  const std::string fallback = files.empty() ? in_dir : files.back();
  // Returns the place of a field in this order: the environment, the document that set it last,
  // then `fallback` without a position. The pair type is spelled out since all returns of a lambda
  // must agree.
  const auto where = [&](const std::string& field, bool from_environment) {
    if (from_environment)
      return std::pair<std::string, std::optional<cfg::TextPosition>>("environment", std::nullopt);
    if (auto it = places.find(field); it != places.end()) {
      return std::pair<std::string, std::optional<cfg::TextPosition>>(it->second.file,
                                                                      it->second.at);
    }
    return std::pair<std::string, std::optional<cfg::TextPosition>>(fallback, std::nullopt);
  };

  const std::string& key = loaded.Domain.APIKey;
  if (key.empty()) {
    // `at` tells the two cases apart: a position means a document has the key with an empty value,
    // none means no document sets it.
    const auto [file, at] = where("Domain.APIKey", false);
    findings.Error(file, at,
                   at ? "domain.apiKey is empty: the registration would carry no API key"
                      : "domain.apiKey is missing: the registration would carry no API key");
  } else if (key == kPlaceholderKey) {
    const auto [file, at] = where("Domain.APIKey", key != merged.Domain.APIKey);
    findings.Error(file, at,
                   fmt::format("domain.apiKey is the shipped placeholder \"{}\": put your "
                               "domain's API key here",
                               key));
  }

  // The agent's own rule, one duration at a time, so that each finding
  // points at its own key.
  using Durations = std::optional<std::chrono::nanoseconds> config::KeepaliveConfig::*;
  const std::pair<const char*, Durations> durations[] = {
      {"Interval", &config::KeepaliveConfig::Interval},
      {"Timeout", &config::KeepaliveConfig::Timeout},
      {"HandshakeTimeout", &config::KeepaliveConfig::HandshakeTimeout}};
  for (const auto& [name, member] : durations) {
    config::KeepaliveConfig one;
    // The other two durations stay unset in `one`, so a bad Timeout is not blamed on Interval and
    // two bad ones give two findings.
    one.*member = loaded.Central.Keepalive.*member;
    if (auto liveness = main_unit::LivenessOf(one); !liveness) {
      // Both sides are optionals, so a duration that just the environment sets also differs from
      // the unset one in `merged`.
      const auto [file, at] =
          where(std::string("Central.Keepalive.") + name,
                loaded.Central.Keepalive.*member != merged.Central.Keepalive.*member);
      findings.Error(file, at,
                     fmt::format("{}: the agent does not start", liveness.error().message()));
    }
  }

  const std::string& url = loaded.Central.URL;
  const auto [file, at] = where("Central.URL", url != merged.Central.URL);
  // Each failure from here on returns nothing, and RunCheck then notes that no dial was tried.
  // Findings about the key and the durations have already been made and do not hold back the
  // checks of the address.
  if (url.empty()) {
    findings.Error(file, at, "central.url is empty: the agent has no server to dial");
    return std::nullopt;
  }
  // The agent joins "/auth" to the address first, then dials the result.
  auto joined = util::url::Join(url, "/auth");
  if (!joined) {
    findings.Error(
        file, at,
        fmt::format("central.url \"{}\" does not parse: {}", url, joined.error().message()));
    return std::nullopt;
  }
  auto address = central::client::ResolveServerUrl(*joined);
  if (!address) {
    std::string why = address.error().message();
    if (auto parsed = util::url::Parse(url); parsed && !parsed->scheme.empty()) {
      why = fmt::format("the scheme is \"{}\", not ws or wss ({})", parsed->scheme, why);
    }
    findings.Error(file, at, fmt::format("central.url \"{}\": {}", url, why));
    return std::nullopt;
  }
  if (IsPlaceholderHost(address->host)) {
    // Not dialled either: the name would go to the host's resolver for nothing.
    findings.Error(file, at,
                   fmt::format("central.url \"{}\" is the shipped placeholder: {} names no server; "
                               "put your central server's address here",
                               url, address->host));
    return std::nullopt;
  }
  // The address as configured, without the "/auth" that was joined for the test.
  return url;
}

void CheckLogging(const AgentUser* user, Findings& findings) {
  const std::string cwd = Resolved(".");
  // The second place is config/ below the working directory, not the configuration directory of
  // the command line, so this check depends on where probectl is started.
  const std::string config_dir = Resolved("./config");
  const std::string here = commons::JoinPath(cwd, "logging.json");
  ReportSkipped({here, commons::JoinPath(config_dir, "logging.json")}, findings);
  const std::vector<std::string> files = cfg::getConfigFiles(config_dir, {"logging.json"});
  ReportUnreadable(files, user, findings);
  shared::logging::LoggingConfig merged;
  Places places;
  if (!LoadInspected(shared::logging::LoggingConfigTarget(merged), files, findings, places)) {
    return;
  }
  shared::logging::LoggingConfig loaded = merged;
  if (auto st =
          cfg::unmarshalTags(shared::logging::LoggingConfigTarget(loaded), {cfg::getENVPrefix("")});
      !st) {
    findings.Error("environment", std::nullopt, st.error().message());
    return;
  }
  // Unlike in CheckConfig, a value from the environment is not told apart: without a document that
  // set the field there is simply no position.
  const auto place = [&](const std::string& field) {
    auto it = places.find(field);
    return it == places.end() ? std::optional<cfg::TextPosition>() : it->second.at;
  };
  const auto file_of = [&](const std::string& field) {
    auto it = places.find(field);
    return it != places.end() ? it->second.file : (files.empty() ? here : files.back());
  };
  // The environment is applied by now, so an encoding given there lets the check go on without a
  // file.
  if (files.empty() && loaded.Encoding.empty()) {
    findings.Error(here, std::nullopt,
                   fmt::format("no such file, nor {}: the agent does not start (\"no encoder "
                               "name specified\")",
                               commons::JoinPath(config_dir, "logging.json")));
    return;
  }
  if (auto st = shared::logging::CheckEncoderConfig(loaded); !st) {
    findings.Error(file_of("Encoding"), place("Encoding"),
                   fmt::format("the logger cannot be built: {}; the agent does not start",
                               st.error().message()));
  }
  const std::pair<const char*, const std::vector<std::string>*> outputs[] = {
      {"OutputPaths", &loaded.OutputPaths}, {"ErrorOutputPaths", &loaded.ErrorOutputPaths}};
  for (const auto& [field, paths] : outputs) {
    for (const std::string& path : *paths) {
      // Names of the process's own streams, not files, so there is no path to check.
      if (path == "stdout" || path == "stderr") continue;
      // Relative outputs are taken from the working directory: with /srv/p as `cwd`, "log/a.log"
      // becomes /srv/p/log/a.log and its parent /srv/p/log.
      const std::string full = path.starts_with("/") ? path : commons::JoinPath(cwd, path);
      const std::string parent = Parent(full);
      // Tested before the user is, since a missing directory stops the agent whoever it runs as.
      if (Inspect(parent).kind != FileKind::kDirectory) {
        findings.Error(file_of(field), place(field),
                       fmt::format("log output \"{}\": the directory {} does not exist; the "
                                   "agent cannot open it and does not start",
                                   path, parent));
        continue;
      }
      if (user == nullptr) continue;
      // Appended to where it is, else created in its directory.
      const bool exists = Inspect(full).kind != FileKind::kMissing;
      // An existing file needs write permission on itself; a new one needs write and search, 2 | 1
      // = 3, on the directory that will hold it.
      if (auto problem =
              CheckAccess(*user, exists ? full : parent, exists ? kWrite : kWrite | kSearch)) {
        findings.Error(file_of(field), place(field),
                       fmt::format("log output \"{}\": {}{}; the agent cannot open it and does "
                                   "not start",
                                   path, problem->text, exists ? "" : " (its directory)"));
      }
    }
  }
}

template <class V>
void CheckStateDocument(const std::string& path, std::string_view holds, const AgentUser* user,
                        Findings& findings) {
  const FileInfo info = Inspect(path);
  // Absence is normal, before the first registration for instance, so it makes no finding.
  if (info.kind == FileKind::kMissing) return;
  if (info.kind != FileKind::kRegular) {
    findings.Error(
        path, std::nullopt,
        fmt::format("is {}, not a file: the agent can neither read nor write it", info.kind_text));
    return;
  }
  if (user != nullptr) {
    if (auto problem = CheckAccess(*user, path, kRead)) {
      findings.Error(path, std::nullopt, problem->text + ": the agent cannot read its state");
    }
    // Asked apart from reading, and both may be reported: a file can be readable while its
    // directory does not let it be replaced.
    if (auto problem = CheckRewrite(*user, path)) {
      findings.Error(path, std::nullopt, *problem + ": the agent cannot save its state");
    }
  }
  // Decoded for its findings alone; the value is thrown away, and the result of LoadInspected is
  // ignored so that the mode is checked even for a broken document.
  V state;
  Places places;
  LoadInspected(cfg::MakeTarget(state), {path}, findings, places);
  // Mode 0644 has the bit 0004 and is reported, 0640 has not.
  if (info.mode & S_IROTH) {
    findings.Warning(
        path, std::nullopt,
        fmt::format("is readable by others (mode {:04o}) and holds {}", info.mode, holds));
  }
}

// The state documents; true when the next start registers.
bool CheckState(const config::AgentPaths& paths, const AgentUser* user, Findings& findings) {
  CheckStateDocument<config::NoAuthProbeConfig>(paths.noAuthConfigPath, "the temporary key", user,
                                                findings);
  CheckStateDocument<config::ProbeConfig>(paths.probeConfigPath, "the probe's identifier", user,
                                          findings);
  const AdmissionState state = ReadAdmission(paths);
  // DenyDate is read without a test, so this relies on ReadAdmission giving kDenied only with a
  // date set; kRejected below relies on `rejection` in the same way.
  if (state.admission == Admission::kDenied) {
    findings.Warning(
        state.noauth_path, std::nullopt,
        fmt::format("the agent was denied on {} and refuses to start; \"probectl undeny\" "
                    "removes the denial",
                    commons::FormatPlain(*state.noauth.DenyDate)));
  }
  if (state.admission == Admission::kRejected) {
    findings.Warning(state.noauth_path, std::nullopt,
                     fmt::format("the server refused the stored temporary key (HTTP {}) and "
                                 "the agent tries it in vain; \"probectl reset\" forgets it",
                                 state.rejection->Status.value_or(0)));
  }
  // The other states do not register at the next start, so the network is left unchecked for them.
  return state.admission == Admission::kUnregistered;
}

// What a registration sends about the network: the default route's
// interface, found as the agent finds it (route, else ip, along PATH).
void CheckNetwork(Findings& findings) {
  // Filled by the agent's own code and then dropped; what counts is whether that succeeds.
  central::api::module::NoAuthProbeDescriptionNetwork network;
  if (auto st = auth::getNetwork(network); !st) {
    const bool no_route = st.error().Is(shared::util::net::gateway::errNoGateway());
    findings.Error(
        "network", std::nullopt,
        fmt::format("the next start registers and cannot describe the host's network: "
                    "{}{}",
                    st.error().message(), no_route ? " (the host has no default route)" : ""));
  }
}

}  // namespace

int RunCheck(const Options& options, std::FILE* out) {
  Findings findings;
  auto dir = cfg::ABSPathify(options.config_dir);
  // Without an absolute directory no check has a subject, but the finding is still printed below
  // and gives exit status 1.
  if (!dir) {
    findings.Error(options.config_dir, std::nullopt, dir.error().message());
  } else {
    const config::AgentPaths paths = config::AgentPathsIn(std::move(*dir));
    const auto user = ChooseAgentUser(options.user, paths.configDir);
    if (user) {
      findings.Note("user", fmt::format("checking as {}, {}", user->Label(), user->source));
    } else {
      // The other checks go on without a user: `as` is null, and the ones about permissions are
      // passed over.
      findings.Error("user", std::nullopt, user.error().message());
    }
    const AgentUser* as = user ? &*user : nullptr;
    CheckDirectory(paths.configDir, as, findings);
    const auto url = CheckConfig(paths, as, findings);
    CheckLogging(as, findings);
    // CheckState must run either way for its own findings; its result decides just whether the
    // network matters.
    if (CheckState(paths, as, findings)) CheckNetwork(findings);
    if (options.dial) {
      if (url) {
        Dial(*url, options.dial_limit, findings);
      } else {
        // A note and not an error, since CheckConfig has already reported why there is no address.
        findings.Note("dial", "not tried: the configuration names no server the agent can dial");
      }
    }
  }
  findings.Print(out);
  // Judged by errors() alone, so a run with nothing but warnings or notes ends with 0.
  return findings.errors() > 0 ? 1 : 0;
}

}  // namespace probectl
