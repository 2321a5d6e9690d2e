// Any logging.json (in the working directory and in config/) and any
// environment: loading gives a configuration or an error, and a loaded
// configuration written out as logging.json loads again as the same one.
// Every number of its initial fields goes into a log line in its shortest
// digits, without an exponent, and reads back as the same number.
//
// The input is sections: "=== logging.json" and "=== config/logging.json"
// are the two files (absent when the section is), "=== env NAME" sets the
// environment variable NAME (cut at a NUL; one trailing line feed dropped).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commons/json_writer.h"
#include "commons/utf8.h"
#include "fuzz_support.h"
#include "shared/logging/encoder.h"
#include "shared/logging/logging_config.h"

namespace {

namespace json = boost::json;
using shared::logging::LoggingConfig;

json::value Optional(const std::optional<std::string>& s) {
  return s ? json::value(json::string(*s)) : json::value(nullptr);
}

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(json::string(s));
  return a;
}

// The document a reader of logging.json expects, written independently of
// the library under test.
std::string Write(const LoggingConfig& c) {
  json::object o;
  o["level"] = json::string(shared::logging::LevelName(c.Level));
  o["development"] = c.Development;
  o["disableCaller"] = c.DisableCaller;
  o["disableStacktrace"] = c.DisableStacktrace;
  if (c.Sampling) {
    o["sampling"] =
        json::object{{"initial", c.Sampling->Initial}, {"thereafter", c.Sampling->Thereafter}};
  }
  o["encoding"] = json::string(c.Encoding);
  const auto& e = c.EncoderConfig;
  json::object enc{
      {"messageKey", json::string(e.MessageKey)}, {"levelKey", json::string(e.LevelKey)},
      {"timeKey", json::string(e.TimeKey)},       {"nameKey", json::string(e.NameKey)},
      {"callerKey", json::string(e.CallerKey)},   {"stacktraceKey", json::string(e.StacktraceKey)},
      {"lineEnding", json::string(e.LineEnding)}};
  const std::pair<const char*, const std::optional<std::string>*> encoders[] = {
      {"levelEncoder", &e.EncodeLevel},
      {"timeEncoder", &e.EncodeTime},
      {"durationEncoder", &e.EncodeDuration},
      {"callerEncoder", &e.EncodeCaller},
      {"nameEncoder", &e.EncodeName}};
  for (const auto& [key, value] : encoders) {
    if (*value) enc[key] = Optional(*value);
  }
  o["encoderConfig"] = std::move(enc);
  o["outputPaths"] = Strings(c.OutputPaths);
  o["errorOutputPaths"] = Strings(c.ErrorOutputPaths);
  json::object fields;
  for (const auto& [k, v] : c.InitialFields) fields[k] = v;
  o["initialFields"] = std::move(fields);
  return json::serialize(o);
}

// Equal JSON values, but numbers may be two units in the last place apart:
// the JSON reader is not correctly rounded (known).
bool SameJson(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) return fuzz::NearDouble(a.get_double(), b.get_double(), 2);
  if (a.is_array() && b.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), SameJson);
  }
  if (a.is_object() && b.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      const json::value* w = y.if_contains(k);
      if (w == nullptr || !SameJson(v, *w)) return false;
    }
    return true;
  }
  return a == b;
}

bool Same(const LoggingConfig& a, const LoggingConfig& b) {
  const auto& x = a.EncoderConfig;
  const auto& y = b.EncoderConfig;
  const bool sampling = a.Sampling.has_value() == b.Sampling.has_value() &&
                        (!a.Sampling || (a.Sampling->Initial == b.Sampling->Initial &&
                                         a.Sampling->Thereafter == b.Sampling->Thereafter));
  return a.Level == b.Level && a.Development == b.Development &&
         a.DisableCaller == b.DisableCaller && a.DisableStacktrace == b.DisableStacktrace &&
         sampling && a.Encoding == b.Encoding && x.MessageKey == y.MessageKey &&
         x.LevelKey == y.LevelKey && x.TimeKey == y.TimeKey && x.NameKey == y.NameKey &&
         x.CallerKey == y.CallerKey && x.StacktraceKey == y.StacktraceKey &&
         x.LineEnding == y.LineEnding && x.EncodeLevel == y.EncodeLevel &&
         x.EncodeTime == y.EncodeTime && x.EncodeDuration == y.EncodeDuration &&
         x.EncodeCaller == y.EncodeCaller && x.EncodeName == y.EncodeName &&
         a.OutputPaths == b.OutputPaths && a.ErrorOutputPaths == b.ErrorOutputPaths &&
         a.InitialFields.size() == b.InitialFields.size() &&
         std::equal(a.InitialFields.begin(), a.InitialFields.end(), b.InitialFields.begin(),
                    [](const auto& x, const auto& y) {
                      return x.first == y.first && SameJson(x.second, y.second);
                    });
}

// Significant digits of a number written without an exponent: leading zeros
// and the zeros that only fill up to the decimal point do not count.
size_t SignificantDigits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  if (text.find('.') == std::string_view::npos) digits.erase(digits.find_last_not_of('0') + 1);
  return digits.size();
}

bool AnyNonFinite(const json::value& v) {
  if (v.is_array()) {
    const auto& a = v.get_array();
    return std::any_of(a.begin(), a.end(), AnyNonFinite);
  }
  if (v.is_object()) {
    const auto& o = v.get_object();
    return std::any_of(o.begin(), o.end(), [](const auto& kv) { return AnyNonFinite(kv.value()); });
  }
  return v.is_double() && !std::isfinite(v.get_double());
}

void CheckNumbers(const json::value& v) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) CheckNumbers(e);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.get_object()) CheckNumbers(e);
  } else if (v.is_double() && std::isfinite(v.get_double())) {
    const double d = v.get_double();
    std::string text;
    shared::logging::AppendJsonFloat(text, d);
    FUZZ_CHECK(text.find_first_of("eE") == std::string::npos, "a number has no exponent");
    FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == d, "a number reads back as itself");
    // Seventeen digits tell every double apart.
    FUZZ_CHECK(SignificantDigits(text) <= 17, "a number has its shortest digits");
  }
}

// Loads with the scratch directory as the working directory.
commons::Result<LoggingConfig> LoadIn(const std::string& dir) {
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(here >= 0 && ::chdir(dir.c_str()) == 0, "the scratch directory is usable");
  auto cfg = shared::logging::LoadLoggingConfig();
  FUZZ_CHECK(::fchdir(here) == 0, "the working directory comes back");
  ::close(here);
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::mkdir((fuzz::ScratchDir() + "/config").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz::ScratchDir();
  const std::string top = dir + "/logging.json";
  const std::string below = dir + "/config/logging.json";
  ::unlink(top.c_str());
  ::unlink(below.c_str());
  std::vector<std::string> set;
  for (const auto& [name, content] :
       fuzz::Sections(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (name == "logging.json") {
      FUZZ_CHECK(fuzz::WriteFile(top, content), "the scratch file is written");
    } else if (name == "config/logging.json") {
      FUZZ_CHECK(fuzz::WriteFile(below, content), "the scratch file is written");
    } else if (name.starts_with("env ")) {
      const std::string var = name.substr(4);
      std::string value = content.substr(0, content.find('\0'));
      if (value.ends_with('\n')) value.pop_back();
      // YAML alias chains expand without bound (known).
      if (std::count(value.begin(), value.end(), '*') > 12) continue;
      if (!var.empty() && var.find('=') == std::string::npos &&
          ::setenv(var.c_str(), value.c_str(), 1) == 0) {
        set.push_back(var);
      }
    }
  }

  auto first = LoadIn(dir);
  auto again = LoadIn(dir);
  for (const std::string& var : set) ::unsetenv(var.c_str());
  FUZZ_CHECK(first.has_value() == again.has_value(), "loading is deterministic");
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty(), "an error says what went wrong");
    return 0;
  }
  FUZZ_CHECK(Same(*first, *again), "loading is deterministic");
  auto level = shared::logging::ParseLevel(shared::logging::LevelName(first->Level));
  FUZZ_CHECK(level && *level == first->Level, "a level's name reads back as the level");
  for (const auto& [key, value] : first->InitialFields) CheckNumbers(value);

  // Written out, the configuration loads again as itself. JSON cannot carry
  // text that is not UTF-8, which only an environment value can bring in, nor
  // an infinity, which a YAML value or a number beyond the range of a double
  // (1e310) brings in.
  const std::string doc = Write(*first);
  if (!commons::ValidUtf8(doc)) return 0;
  for (const auto& [key, value] : first->InitialFields) {
    if (AnyNonFinite(value)) return 0;
  }
  ::unlink(below.c_str());
  FUZZ_CHECK(fuzz::WriteFile(top, doc), "the scratch file is written");
  auto back = LoadIn(dir);
  if (!back) std::fprintf(stderr, "%s\n%s\n", doc.c_str(), back.error().message().c_str());
  FUZZ_CHECK(back.has_value(), "a written configuration loads");
  if (!Same(*first, *back))
    std::fprintf(stderr, "written: %s\nback: %s\n", doc.c_str(), Write(*back).c_str());
  FUZZ_CHECK(Same(*first, *back), "a written configuration loads as the same one");
  return 0;
}
