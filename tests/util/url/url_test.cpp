// Joining endpoint paths onto server URLs, and bases that do not parse.
#include "util/url/url.h"

#include <gtest/gtest.h>

namespace util::url {
namespace {

// Runs Join, JoinUrl and Parse over literal URLs, checking exact joined text as well as exact
// error messages. In the success table each expected string is also parsed, and the outcome must
// equal what JoinUrl returns, so the text form and the structured form of a join are held to one
// answer. The last table expects Join to report a bad base in the same wording that Parse uses for
// it.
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
    // Fatal on purpose, since the next check dereferences the result; error() is read only when
    // this check fails.
    ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.suffix;
    // The parts a join keeps are those of its text read back.
    auto parts = JoinUrl(c.base, c.suffix);
    auto read_back = Parse(c.want);
    ASSERT_TRUE(parts.has_value() && read_back.has_value()) << c.base;
    EXPECT_EQ(*parts, *read_back) << c.base << " + " << c.suffix;
  }
}

TEST(ParseTest, Parts) {
  auto u = Parse("wss://user:pw@[::1]:9443/a%20b/c?x=1&y=%20#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->text, "wss://user:pw@[::1]:9443/a%20b/c?x=1&y=%20#frag");
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_TRUE(u->has_authority);
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, "9443");
  EXPECT_EQ(u->host_and_port, "[::1]:9443");
  EXPECT_EQ(u->path, "/a%20b/c");
  EXPECT_EQ(u->query, "x=1&y=%20");

  // %41 is "A": host holds the decoded form, while host_and_port stays as written.
  auto decoded = Parse("ws://h%41st/");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->host, "hAst");
  EXPECT_EQ(decoded->host_and_port, "h%41st");

  // Without "://" nothing is taken for a host, even when the text looks like one.
  auto bare = Parse("example.test/api");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->scheme, "");
  EXPECT_FALSE(bare->has_authority);
  EXPECT_FALSE(bare->query.has_value());

  // An empty query after "?" is a present value, unlike the absent one above.
  auto empty_query = Parse("ws://h/?");
  ASSERT_TRUE(empty_query.has_value());
  EXPECT_EQ(empty_query->query, "");

  EXPECT_EQ(Parse("ws://[::1").error().message(), "parse \"ws://[::1\": missing ']' in host");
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
