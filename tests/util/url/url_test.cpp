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
  for (const char* base : {"ws://[::1", "ws://h:port/", "ws://h:80x/", "ws://h/a b", " ws://h"}) {
    auto got = Join(base, "/auth");
    ASSERT_FALSE(got.has_value()) << base << " gave " << *got;
    EXPECT_FALSE(got.error().message().empty());
  }
}

}  // namespace
}  // namespace util::url
