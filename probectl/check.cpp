// The checks, in the order the agent meets their subjects: the configuration
// directory, config.json (working directory, then configuration directory),
// logging.json (working directory, then its config/), the state documents,
// and with --dial the server.
#include "probectl/check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <map>
#include <set>

#include "central/client/reach.h"
#include "commons/path.h"
#include "config/agent_paths.h"
#include "config/describe_records.h"
#include "main/liveness.h"
#include "probectl/agents.h"
#include "probectl/dial.h"
#include "probectl/document.h"
#include "probectl/findings.h"
#include "probectl/state.h"
#include "probectl/suggest.h"
#include "shared/config/config.h"
#include "shared/config/positions.h"
#include "shared/logging/logging_config.h"
#include "util/url/url.h"

namespace probectl {
namespace {

namespace cfg = shared::config;
using namespace std::chrono_literals;

constexpr auto kDialLimit = 10s;
// A document of nothing but strange keys gets a few lines, not thousands.
constexpr size_t kUnknownShown = 20;

// Where a field was last set by a document.
struct Place {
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

void ReportUnknown(const std::string& file, const cfg::DocumentKey& key, Findings& findings) {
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

// The documents of one load, read as the agent's Load reads them; stops at
// the first one that fails, as the agent does. Positions of the fields set
// go into `places`.
bool LoadInspected(cfg::Target target, const std::vector<std::string>& files, Findings& findings,
                   Places& places) {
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
      if (key.known) {
        places[key.field] = Place{file, key.at};
      } else if (!again && ++unknown <= kUnknownShown) {
        ReportUnknown(file, key, findings);
      }
    }
    if (!again && unknown > kUnknownShown) {
      findings.Warning(file, std::nullopt,
                       fmt::format("{} more unknown keys are ignored", unknown - kUnknownShown));
    }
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
    if (!seen.insert(path).second) continue;
    const FileInfo info = Inspect(path);
    if (info.kind == FileKind::kDirectory || info.kind == FileKind::kOther) {
      findings.Warning(path, std::nullopt,
                       fmt::format("is {}, not a file; the agent skips it", info.kind_text));
    }
  }
}

std::string Resolved(std::string_view name) {
  auto path = cfg::ABSPathify(name);
  return path ? *path : std::string(name);
}

// The user the agent runs as: that of a running agent of the directory, else
// the directory's owner.
struct AgentUser {
  uid_t uid = 0;
  std::string source;
};

AgentUser CheckDirectory(const std::string& dir, Findings& findings) {
  const FileInfo info = Inspect(dir);
  AgentUser user{info.uid, fmt::format("the owner of {}", dir)};
  if (info.kind == FileKind::kMissing) {
    findings.Error(dir, std::nullopt,
                   "the configuration directory does not exist; the agent cannot keep its state "
                   "there");
    return user;
  }
  if (info.kind != FileKind::kDirectory) {
    findings.Error(
        dir, std::nullopt,
        fmt::format("the configuration directory is {}, not a directory", info.kind_text));
    return user;
  }
  if (info.mode & S_IWOTH) {
    findings.Error(dir, std::nullopt,
                   fmt::format("the configuration directory is writable by others (mode {:04o}): "
                               "anyone on the host can change what the agent reads and stores",
                               info.mode));
  }
  for (const AgentProcess& agent : AgentsFor(FindAgents(ProcRoot()), dir)) {
    if (agent.config_dir) {
      user = AgentUser{agent.uid, fmt::format("the user agent process {} runs as", agent.pid)};
      break;
    }
  }
  return user;
}

// config.json; returns the server address when it is one the agent can dial.
std::optional<std::string> CheckConfig(const config::AgentPaths& paths, Findings& findings) {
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
  config::AllConfig merged;
  Places places;
  if (!LoadInspected(cfg::MakeTarget(merged), files, findings, places)) return std::nullopt;
  config::AllConfig loaded = merged;
  if (auto st = cfg::unmarshalTags(cfg::MakeTarget(loaded), {cfg::getENVPrefix("")}); !st) {
    findings.Error("environment", std::nullopt, st.error().message());
    return std::nullopt;
  }
  const std::string fallback = files.empty() ? in_dir : files.back();
  const auto where = [&](const std::string& field, bool from_environment) {
    if (from_environment)
      return std::pair<std::string, std::optional<cfg::TextPosition>>("environment", std::nullopt);
    if (auto it = places.find(field); it != places.end()) {
      return std::pair<std::string, std::optional<cfg::TextPosition>>(it->second.file,
                                                                      it->second.at);
    }
    return std::pair<std::string, std::optional<cfg::TextPosition>>(fallback, std::nullopt);
  };

  if (loaded.Domain.APIKey.empty()) {
    const auto [file, at] = where("Domain.APIKey", false);
    findings.Error(file, at,
                   at ? "domain.apiKey is empty: the registration would carry no API key"
                      : "domain.apiKey is missing: the registration would carry no API key");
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
    one.*member = loaded.Central.Keepalive.*member;
    if (auto liveness = main_unit::LivenessOf(one); !liveness) {
      const auto [file, at] =
          where(std::string("Central.Keepalive.") + name,
                loaded.Central.Keepalive.*member != merged.Central.Keepalive.*member);
      findings.Error(file, at,
                     fmt::format("{}: the agent does not start", liveness.error().message()));
    }
  }

  const std::string& url = loaded.Central.URL;
  const auto [file, at] = where("Central.URL", url != merged.Central.URL);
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
  if (auto address = central::client::ResolveServerUrl(*joined); !address) {
    std::string why = address.error().message();
    if (auto parsed = boost::urls::parse_uri(url); parsed && parsed->has_scheme()) {
      why = fmt::format("the scheme is \"{}\", not ws or wss ({})", parsed->scheme(), why);
    }
    findings.Error(file, at, fmt::format("central.url \"{}\": {}", url, why));
    return std::nullopt;
  }
  return url;
}

void CheckLogging(Findings& findings) {
  const std::string cwd = Resolved(".");
  const std::string config_dir = Resolved("./config");
  const std::string here = commons::JoinPath(cwd, "logging.json");
  ReportSkipped({here, commons::JoinPath(config_dir, "logging.json")}, findings);
  const std::vector<std::string> files = cfg::getConfigFiles(config_dir, {"logging.json"});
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
  const auto place = [&](const std::string& field) {
    auto it = places.find(field);
    return it == places.end() ? std::optional<cfg::TextPosition>() : it->second.at;
  };
  const auto file_of = [&](const std::string& field) {
    auto it = places.find(field);
    return it != places.end() ? it->second.file : (files.empty() ? here : files.back());
  };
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
      if (path == "stdout" || path == "stderr") continue;
      const std::string full = path.starts_with("/") ? path : cwd + "/" + path;
      const size_t slash = full.rfind('/');
      const std::string parent = slash == 0 ? "/" : full.substr(0, slash);
      if (Inspect(parent).kind != FileKind::kDirectory) {
        findings.Error(file_of(field), place(field),
                       fmt::format("log output \"{}\": the directory {} does not exist; the "
                                   "agent cannot open it and does not start",
                                   path, parent));
      }
    }
  }
}

template <class V>
void CheckStateDocument(const std::string& path, std::string_view holds, const AgentUser& user,
                        Findings& findings) {
  const FileInfo info = Inspect(path);
  if (info.kind == FileKind::kMissing) return;
  if (info.kind != FileKind::kRegular) {
    findings.Error(
        path, std::nullopt,
        fmt::format("is {}, not a file: the agent can neither read nor write it", info.kind_text));
    return;
  }
  V state;
  Places places;
  LoadInspected(cfg::MakeTarget(state), {path}, findings, places);
  if (info.uid != user.uid) {
    findings.Warning(path, std::nullopt,
                     fmt::format("is owned by uid {}, not by the agent's user (uid {}, {})",
                                 info.uid, user.uid, user.source));
  }
  if (info.mode & S_IROTH) {
    findings.Warning(
        path, std::nullopt,
        fmt::format("is readable by others (mode {:04o}) and holds {}", info.mode, holds));
  }
}

void CheckState(const config::AgentPaths& paths, const AgentUser& user, Findings& findings) {
  CheckStateDocument<config::NoAuthProbeConfig>(paths.noAuthConfigPath, "the temporary key", user,
                                                findings);
  CheckStateDocument<config::ProbeConfig>(paths.probeConfigPath, "the probe's identifier", user,
                                          findings);
  const AdmissionState state = ReadAdmission(paths);
  if (state.admission == Admission::kDenied) {
    findings.Warning(
        state.noauth_path, std::nullopt,
        fmt::format("the agent was denied on {} and refuses to start; \"probectl undeny\" "
                    "removes the denial",
                    commons::FormatPlain(*state.noauth.DenyDate)));
  }
}

}  // namespace

int RunCheck(const Options& options, std::FILE* out) {
  Findings findings;
  auto dir = cfg::ABSPathify(options.config_dir);
  if (!dir) {
    findings.Error(options.config_dir, std::nullopt, dir.error().message());
  } else {
    const config::AgentPaths paths = config::AgentPathsIn(std::move(*dir));
    const AgentUser user = CheckDirectory(paths.configDir, findings);
    const auto url = CheckConfig(paths, findings);
    CheckLogging(findings);
    CheckState(paths, user, findings);
    if (options.dial) {
      if (url) {
        Dial(*url, kDialLimit, findings);
      } else {
        findings.Note("dial", "not tried: the configuration names no server the agent can dial");
      }
    }
  }
  findings.Print(out);
  return findings.errors() > 0 ? 1 : 0;
}

}  // namespace probectl
