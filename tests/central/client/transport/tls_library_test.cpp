// The table of OpenSSL's functions as the package fills it from the shared
// libssl: every function found, and a library that is missing or is not
// libssl an error that names it rather than a crash.
#include "central/client/transport/internal/tls_library.h"

#include <gtest/gtest.h>

#include <string>

namespace central::client::transport::internal {
namespace {

TEST(TlsLibraryTest, TheSystemsLibsslHasEveryFunction) {
  EXPECT_EQ(TlsLibraryFile(), "libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR));
  auto lib = LoadTlsLibrary(TlsLibraryFile());
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
#define NIMBREL_TLS_FOUND(name) EXPECT_NE(lib->name, nullptr) << #name;
  NIMBREL_TLS_FUNCTIONS(NIMBREL_TLS_FOUND)
#undef NIMBREL_TLS_FOUND
}

TEST(TlsLibraryTest, WhatCannotServeIsAnErrorThatNamesIt) {
  const struct {
    std::string file;
    std::string want;
  } cases[] = {
      {"libnimbrel-no-such-ssl.so.3", "tls: cannot load libnimbrel-no-such-ssl.so.3: "},
      // Loads, but is no libssl: the first function of the list is missing.
      {"libc.so.6", "tls: libc.so.6 has no ASN1_TIME_to_tm"},
  };
  for (const auto& c : cases) {
    auto lib = LoadTlsLibrary(c.file);
    ASSERT_FALSE(lib.has_value()) << c.file;
    EXPECT_TRUE(lib.error().message().starts_with(c.want)) << lib.error().message();
  }
}

}  // namespace
}  // namespace central::client::transport::internal
