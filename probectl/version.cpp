// The versions come from the libraries themselves: OpenSSL at run time (it
// may be a shared library), the others from their headers.
#include "probectl/version.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <toml++/toml.h>

#include <boost/version.hpp>

namespace probectl {
namespace {

std::string Compiler() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace

std::string VersionText() {
  std::string out = fmt::format("probectl {}\n", PROBECTL_VERSION);
  out += fmt::format("{}\n", OpenSSL_version(OPENSSL_VERSION));
  out += fmt::format("Boost {}.{}.{}\n", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000,
                     BOOST_VERSION % 100);
  out += fmt::format("yaml-cpp {}\n", PROBECTL_YAML_CPP_VERSION);
  out += fmt::format("toml++ {}.{}.{}\n", TOML_LIB_MAJOR, TOML_LIB_MINOR, TOML_LIB_PATCH);
  out += fmt::format("fmt {}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100,
                     FMT_VERSION % 100);
  out += fmt::format("compiler {}\n", Compiler());
  return out;
}

}  // namespace probectl
