// The four admission states (and the unknown one) in text and JSON.
#include "probectl/state.h"

#include <fmt/format.h>

#include "commons/json_writer.h"
#include "commons/key_mask.h"
#include "commons/time.h"
#include "probectl/document.h"
#include "shared/config/config.h"

namespace probectl {
namespace {

// Loads `path` when the agent would (when something is there), else leaves
// `target` empty. An error names the path.
template <class V>
bool LoadIfPresent(V& target, const std::string& path, std::string& error) {
  // When nothing is there, LoadDocument is not called, so the environment's overrides are not
  // applied to `target` either. A directory is not missing and ends in an error.
  if (Inspect(path).kind == FileKind::kMissing) return true;
  if (auto st = LoadDocument(shared::config::MakeTarget(target), path); !st) {
    error = fmt::format("{}: {}", path, st.error().message());
    return false;
  }
  return true;
}

// The words are the values of "state" in the JSON output, so changing one changes what readers of
// that output see. The return after the switch covers a value outside the enumeration.
std::string_view Name(Admission a) {
  switch (a) {
    case Admission::kUnregistered:
      return "unregistered";
    case Admission::kWaiting:
      return "waiting";
    case Admission::kAccepted:
      return "accepted";
    case Admission::kDenied:
      return "denied";
    case Admission::kRejected:
      return "rejected";
    case Admission::kUnknown:
      return "unknown";
  }
  return "unknown";
}

// Tells an absent value from an empty one: no text becomes a bare null, while an empty string
// would still be written as a string.
void AppendOptional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    commons::json::AppendString(out, *text);
  } else {
    out += "null";
  }
}

// Writes the same keys in the same order for every state, with null where there is no value, so a
// reader need not test for a key's presence. Text values go through AppendString, which quotes and
// escapes them.
std::string Json(const AdmissionState& s) {
  std::string out = "{\"state\":";
  commons::json::AppendString(out, Name(s.admission));
  out += ",\"configDir\":";
  commons::json::AppendString(out, s.config_dir);
  out += ",\"tempKey\":";
  const auto& key = s.noauth.TempKey;
  // An empty key is shown as null, in line with ReadAdmission, which counts it as none. Otherwise
  // only the shortened form is put out.
  AppendOptional(out, key && !key->empty() ? std::optional(ShortKey(*key)) : std::nullopt);
  out += ",\"probeId\":";
  AppendOptional(out, s.probe.ID && !s.probe.ID->empty() ? s.probe.ID : std::nullopt);
  out += ",\"denyDate\":";
  AppendOptional(out, s.noauth.DenyDate ? std::optional(commons::FormatRFC3339(*s.noauth.DenyDate))
                                        : std::nullopt);
  out += ",\"error\":";
  AppendOptional(out, s.error.empty() ? std::nullopt : std::optional(s.error));
  out += "}";
  return out;
}

// The optionals are dereferenced without a test, relying on ReadAdmission: it sets kWaiting and
// kRejected only with a non-empty key, kAccepted only with an identifier, kDenied only with a date
// and kRejected only with a note. A change to its branches must keep these pairs.
std::string Text(const AdmissionState& s) {
  switch (s.admission) {
    case Admission::kUnregistered:
      return fmt::format("never registered: {} holds no temporary key; the next start registers",
                         s.noauth_path);
    case Admission::kWaiting:
      return fmt::format(
          "registered and waiting for a verdict: temporary key {}; an operator accepts or denies "
          "the probe on the server",
          ShortKey(*s.noauth.TempKey));
    case Admission::kAccepted:
      return fmt::format("accepted: probe identifier {}", *s.probe.ID);
    case Admission::kDenied:
      return fmt::format(
          "denied on {}: the agent refuses to start; \"probectl undeny -config-dir {}\" removes "
          "the denial, and the next start asks the server again",
          commons::FormatPlain(*s.noauth.DenyDate), s.config_dir);
    case Admission::kRejected: {
      const auto& note = *s.rejection;
      // A note without a status shows as "HTTP 0"; one without a date just drops the ", first on
      // ..." part.
      return fmt::format(
          "rejected: the server refused the stored temporary key {} (HTTP {}{}): \"probectl reset "
          "-config-dir {}\" forgets it, and the next start registers anew",
          ShortKey(*s.noauth.TempKey), note.Status.value_or(0),
          note.Date ? ", first on " + commons::FormatPlain(*note.Date) : "", s.config_dir);
    }
    case Admission::kUnknown:
      return fmt::format("unknown: {}", s.error);
  }
  return "";
}

// The agent's note, when it speaks of `key`. It is the agent's own, read as
// written: the environment's overrides are no part of it.
std::optional<config::RejectedKeyConfig> ReadRejection(const std::string& path,
                                                       const std::string& key) {
  config::RejectedKeyConfig note;
  if (!DecodeDocument(shared::config::MakeTarget(note), path)) return std::nullopt;
  // The note holds the key in masked form, so the stored key is masked before comparing:
  // 0123456789abcdef matches a note of ****cdef.
  if (note.Key != commons::MaskKey(key)) return std::nullopt;
  return note;
}

}  // namespace

std::string ShortKey(const std::string& key) {
  // A key of up to 8 characters shows only half of itself, so it never appears whole: 16
  // characters show 8, 8 show 4, and a single one shows none, leaving just "...".
  const size_t shown = key.size() > 8 ? 8 : key.size() / 2;
  return key.substr(0, shown) + "...";
}

AdmissionState ReadAdmission(const config::AgentPaths& paths) {
  AdmissionState s;
  s.config_dir = paths.configDir;
  s.noauth_path = paths.noAuthConfigPath;
  s.probe_path = paths.probeConfigPath;
  // The second load runs only when the first succeeded, so `error` speaks of the first document
  // that failed.
  if (!LoadIfPresent(s.noauth, s.noauth_path, s.error) ||
      !LoadIfPresent(s.probe, s.probe_path, s.error)) {
    s.admission = Admission::kUnknown;
    return s;
  }
  const bool keyed = s.noauth.TempKey && !s.noauth.TempKey->empty();
  if (keyed) s.rejection = ReadRejection(paths.rejected_key_path, *s.noauth.TempKey);
  // The order of the tests is the precedence. The note has been read by now even for a denied
  // agent, so `rejection` may be set while the state is kDenied.
  if (s.noauth.DenyDate) {
    s.admission = Admission::kDenied;
  } else if (s.rejection) {
    s.admission = Admission::kRejected;
  } else if (!keyed) {
    // Whatever probe.json holds, the next start registers.
    s.admission = Admission::kUnregistered;
  } else if (s.probe.ID && !s.probe.ID->empty()) {
    s.admission = Admission::kAccepted;
  } else {
    s.admission = Admission::kWaiting;
  }
  return s;
}

int RunState(const Options& options, std::FILE* out) {
  AdmissionState s;
  auto dir = shared::config::ABSPathify(options.config_dir);
  if (!dir) {
    // The state stays at its default, kUnknown; there is no absolute form to show, so the
    // directory appears as it was given.
    s.config_dir = options.config_dir;
    s.error = fmt::format("{}: {}", options.config_dir, dir.error().message());
  } else {
    s = ReadAdmission(config::AgentPathsIn(std::move(*dir)));
  }
  std::fprintf(out, "%s\n", options.json ? Json(s).c_str() : Text(s).c_str());
  switch (s.admission) {
    case Admission::kAccepted:
      return 0;
    case Admission::kWaiting:
      return 1;
    case Admission::kDenied:
      return 2;
    case Admission::kRejected:
      return 4;
    default:
      return 3;
  }
}

}  // namespace probectl
