// Joining endpoint paths onto server URLs, and bases that do not parse.
#include "util/url/url.h"

#include <gtest/gtest.h>

namespace util::url {
namespace {

TEST(JoinTest, PathRulesOtherPartsKept) {
  const struct {
    const char* base;
    const char* suffix;
    const char* want;
  } cases[] = {
      {"ws://127.0.0.1:8080", "/auth", "ws://127.0.0.1:8080/auth"},
      {"ws://h/", "/auth", "ws://h/auth"},
      {"wss://h/api//v1/", "/probe", "wss://h/api/v1/probe"},
      {"ws://h/a/b", "../metrics", "ws://h/a/metrics"},
      {"ws://h/a", "./x/", "ws://h/a/x"},
      {"ws://h/..", "/../auth", "ws://h/auth"},
      {"ws://h/a?x=1#f", "auth", "ws://h/a/auth?x=1#f"},
      {"ws://user:pw@h:1/", "metrics", "ws://user:pw@h:1/metrics"},
      {"ws://h/a%20b", "c", "ws://h/a%20b/c"},
      {"ws://h", "", "ws://h"},
      {"", "/auth", "/auth"},
      {"ws://h/", "", "ws://h/"},
      {"ws://h/a?x=1", "..", "ws://h/?x=1"},
      {"ws://h", "/", "ws://h/"},
      {"ws://h", "../x", "ws://h/x"},
      {"ws://h?q", "..", "ws://h?q"},
  };
  for (const auto& c : cases) {
    auto got = Join(c.base, c.suffix);
    ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.suffix;
  }
}

TEST(JoinTest, BaseThatDoesNotParseIsAnError) {
  const struct {
    const char* base;
    const char* reason;
  } cases[] = {
      {"ws://[::1", "missing ']' in host"},
      {"ws://h:port/", "invalid port after host"},
      {"ws://h:80x/", "invalid port after host"},
      {"ws://h/a b", "invalid character \" \" at offset 8"},
      {" ws://h", "invalid character \" \" at offset 0"},
      {"ws://h/\x01", "invalid character \"\\x01\" at offset 7"},
      {"ws://h/\"x\"", "invalid character \"\\\"\" at offset 7"},
      {"ws://h/#a#b", "invalid character \"#\" at offset 9"},
      {"ws://h/%zz", "invalid escape at offset 7"},
      {":foo", "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto got = Join(c.base, "/auth");
    ASSERT_FALSE(got.has_value()) << c.base << " gave " << *got;
    EXPECT_EQ(got.error().message(), "parse \"" + std::string(c.base) + "\": " + c.reason);
  }
}

}  // namespace
}  // namespace util::url
