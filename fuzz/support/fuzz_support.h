// Small pieces the fuzz targets share: a named-section reader for inputs that
// carry several files or values, a property check that stops the run, and a
// scratch directory that lives as long as the process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

// A failed property is a finding: say which one, then abort so that the
// fuzzer keeps the input.
#define FUZZ_CHECK(cond, what)                                                         \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// An input made of sections: a line "=== NAME" starts the section NAME, and
// its content is every byte up to the next such line (the line feed that ends
// its last line included). Bytes before the first header are dropped.
inline std::vector<std::pair<std::string, std::string>> Sections(std::string_view in) {
  std::vector<std::pair<std::string, std::string>> out;
  constexpr std::string_view kMark = "=== ";
  size_t at = in.starts_with(kMark) ? 0 : in.find("\n=== ");
  if (at == std::string_view::npos) return out;
  if (at != 0) ++at;
  while (at < in.size()) {
    const size_t name_end = in.find('\n', at);
    std::string name(in.substr(at + kMark.size(), name_end == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : name_end - at - kMark.size()));
    if (name_end == std::string_view::npos) {
      out.emplace_back(std::move(name), std::string());
      break;
    }
    const size_t next = in.find("\n=== ", name_end);
    const size_t end = next == std::string_view::npos ? in.size() : next + 1;
    out.emplace_back(std::move(name), std::string(in.substr(name_end + 1, end - name_end - 1)));
    at = end;
  }
  return out;
}

// A fresh directory below TMPDIR (or /tmp), removed when the process ends
// normally. Fuzz targets that need files keep one for the whole run.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nimbrel-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string removed;
    removed = templ;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return templ;
  }();
  return dir;
}

// True when `a` and `b` are at most `ulps` representable doubles apart (or
// both NaN). Boost.JSON's reader (1.81) is not correctly rounded: a number
// written in its shortest exact form may read back a unit or two off.
inline bool NearDouble(double a, double b, int64_t ulps) {
  if (a != a || b != b) return a != a && b != b;
  if (a == b) return true;
  if ((a < 0) != (b < 0)) return false;
  int64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return (x > y ? x - y : y - x) <= ulps;
}

// Writes `data` to `path`, replacing it; false when it cannot.
inline bool WriteFile(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz
