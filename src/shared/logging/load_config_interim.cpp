// INTERIM: stands in until the configuration library delivers its own
// LoadLoggingConfig (candidate files, every environment override); delete
// this file when that version is merged. Reads ./logging.json, then
// ./config/logging.json over it field by field, then _LEVEL and _ENCODING.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>

#include "shared/logging/logging_config.h"

namespace shared::logging {
namespace {

namespace json = boost::json;

// Folds only A to Z, independent of the locale; other bytes, such as those of accented letters in
// UTF-8, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The key exactly, else without regard to letter case; null counts as absent.
const json::value* Find(const json::object& obj, std::string_view key) {
  const json::value* found = obj.if_contains(key);
  if (found == nullptr) {
    // Among several keys that differ only in case, the first in the object's order wins.
    for (const auto& kv : obj) {
      if (EqualFold(kv.key(), key)) {
        found = &kv.value();
        break;
      }
    }
  }
  // Since null reads as absent, a null in the second file does not reset what the first one set.
  return (found != nullptr && !found->is_null()) ? found : nullptr;
}

commons::Status TypeError(std::string_view key, std::string_view want) {
  return commons::Fail("cannot decode \"" + std::string(key) + "\": want " + std::string(want));
}

// An absent key leaves `out` untouched and is no error. Flag, Integer and Texts keep the same
// rule, and it is what lets one file be laid over another field by field.
commons::Status Text(const json::object& obj, std::string_view key, std::string& out) {
  const json::value* v = Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(key, "a string");
  out = std::string(v->get_string());
  return {};
}

// As Text, but for a field that may be unset: absent leaves it so, while an empty string sets it
// to empty.
commons::Status OptionalText(const json::object& obj, std::string_view key, std::optional<std::string>& out) {
  const json::value* v = Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(key, "a string");
  out = std::string(v->get_string());
  return {};
}

commons::Status Flag(const json::object& obj, std::string_view key, bool& out) {
  const json::value* v = Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return TypeError(key, "true or false");
  out = v->get_bool();
  return {};
}

commons::Status Integer(const json::object& obj, std::string_view key, int64_t& out) {
  const json::value* v = Find(obj, key);
  if (v == nullptr) return {};
  // Only numbers parsed as signed 64-bit integers pass: 100 does, while 100.0 is a double and is
  // refused.
  if (!v->is_int64()) return TypeError(key, "an integer");
  out = v->get_int64();
  return {};
}

commons::Status Texts(const json::object& obj, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return TypeError(key, "a list of strings");
  // Collected aside so that a wrong item halfway leaves `out` as it was. The finished list
  // replaces the old one; it is not appended.
  std::vector<std::string> items;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return TypeError(key, "a list of strings");
    items.emplace_back(item.get_string());
  }
  out = std::move(items);
  return {};
}

commons::Status Decode(const json::object& doc, LoggingConfig& cfg) {
  std::string level;
  // Tells an absent level from an empty one, as both leave the text empty: absent keeps the
  // current level, "" sets info.
  bool has_level = Find(doc, "level") != nullptr;
  if (auto st = Text(doc, "level", level); !st) return st;
  if (has_level) {
    auto parsed = ParseLevel(level);
    if (!parsed) return commons::Fail(parsed.error());
    cfg.Level = *parsed;
  }
  // All the calls run before the loop looks at a result, so fields listed after a faulty one may
  // already be set. The first error in list order is returned.
  for (auto st : {Flag(doc, "development", cfg.Development), Flag(doc, "disableCaller", cfg.DisableCaller),
                  Flag(doc, "disableStacktrace", cfg.DisableStacktrace), Text(doc, "encoding", cfg.Encoding),
                  Texts(doc, "outputPaths", cfg.OutputPaths),
                  Texts(doc, "errorOutputPaths", cfg.ErrorOutputPaths)}) {
    if (!st) return st;
  }
  if (const json::value* s = Find(doc, "sampling")) {
    if (!s->is_object()) return TypeError("sampling", "an object");
    // Created only when missing, so values from an earlier file survive: {"initial": 5} followed
    // by {"thereafter": 10} gives both.
    if (!cfg.Sampling) cfg.Sampling.emplace();
    if (auto st = Integer(s->get_object(), "initial", cfg.Sampling->Initial); !st) return st;
    if (auto st = Integer(s->get_object(), "thereafter", cfg.Sampling->Thereafter); !st) return st;
  }
  if (const json::value* e = Find(doc, "encoderConfig")) {
    if (!e->is_object()) return TypeError("encoderConfig", "an object");
    const json::object& o = e->get_object();
    auto& ec = cfg.EncoderConfig;
    for (auto st : {Text(o, "messageKey", ec.MessageKey), Text(o, "levelKey", ec.LevelKey),
                    Text(o, "timeKey", ec.TimeKey), Text(o, "nameKey", ec.NameKey),
                    Text(o, "callerKey", ec.CallerKey), Text(o, "stacktraceKey", ec.StacktraceKey),
                    Text(o, "lineEnding", ec.LineEnding), OptionalText(o, "levelEncoder", ec.EncodeLevel),
                    OptionalText(o, "timeEncoder", ec.EncodeTime),
                    OptionalText(o, "durationEncoder", ec.EncodeDuration),
                    OptionalText(o, "callerEncoder", ec.EncodeCaller),
                    OptionalText(o, "nameEncoder", ec.EncodeName)}) {
      if (!st) return st;
    }
  }
  if (const json::value* f = Find(doc, "initialFields")) {
    if (!f->is_object()) return TypeError("initialFields", "an object");
    // Merges by exact key: {"a": 1, "b": 2} followed by {"b": 3} leaves a at 1 and b at 3.
    for (const auto& kv : f->get_object()) cfg.InitialFields[std::string(kv.key())] = kv.value();
  }
  return {};
}

// May leave cfg partly changed when it fails, so the caller has to discard cfg on an error.
commons::Status LoadFile(const std::string& path, LoggingConfig& cfg) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};  // a missing document is no error
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through it instead of by an
  // exception, and the message can name the file.
  json::value doc = json::parse(text.str(), ec);
  if (ec) return commons::Fail("Config: decoding " + path + " failed: " + ec.message());
  if (!doc.is_object()) return commons::Fail("Config: decoding " + path + " failed: not an object");
  if (auto st = Decode(doc.get_object(), cfg); !st) {
    return commons::Fail("Config: decoding " + path + " failed: " + st.error().message());
  }
  return {};
}

// The first spelling wins whenever it is set, even to an empty value. The pointer belongs to the
// environment, so callers copy what they need at once.
const char* Env(const char* exact, const char* upper) {
  if (const char* v = std::getenv(exact)) return v;
  return std::getenv(upper);
}

}  // namespace

commons::Result<LoggingConfig> LoadLoggingConfig() {
  LoggingConfig cfg;
  // The order is the precedence: each source overwrites the ones before it, from defaults through
  // both files to the environment.
  for (const char* path : {"logging.json", "config/logging.json"}) {
    if (auto st = LoadFile(path, cfg); !st) return commons::Fail(st.error());
  }
  // A variable set to nothing still counts: ParseLevel turns the empty text into info, overriding
  // a level from the files.
  if (const char* v = Env("_Level", "_LEVEL")) {
    auto level = ParseLevel(v);
    if (!level) return commons::Fail(level.error());
    cfg.Level = *level;
  }
  if (const char* v = Env("_Encoding", "_ENCODING")) cfg.Encoding = v;
  return cfg;
}

}  // namespace shared::logging
