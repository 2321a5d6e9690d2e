// The agent's own documents as files: the state documents byte for byte, the
// main document as a person writes it, and their environment names.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "../shared/config/scoped.h"
#include "config/config.h"
#include "config/describe_records.h"
#include "scoped_env.h"
#include "shared/config/config.h"
#include "temp_dir.h"

namespace config {
namespace {

using testing_support::ReadFile;
using testing_support::ScopedCwd;
using testing_support::WriteFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

class DocumentsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Holds the prefix unset during each test, whatever the surrounding environment has. Variable
  // names then start with a bare underscore, as in _CENTRAL_URL; a test that needs a prefix sets
  // its own on top.
  ScopedEnv prefix_{"CONFIG_ENV_PREFIX", std::nullopt};
};

TEST_F(DocumentsTest, AdmissionStateDocumentsByteForByte) {
  NoAuthProbeConfig empty;
  NoAuthProbeConfig key_empty;
  // Set but empty is a state of its own, distinct from the unset key of the document above, and
  // has to survive in the file.
  key_empty.TempKey = "";
  NoAuthProbeConfig denied;
  denied.TempKey = "k<&>";
  denied.DenyDate = commons::Time{1505352093, 123456789, 9 * 3600};
  NoAuthProbeConfig whole_second_utc;
  whole_second_utc.DenyDate = commons::Time{1505352093, 0, 0};
  NoAuthProbeConfig trimmed;
  trimmed.DenyDate = commons::Time{1505352093, 500000000, -(5 * 3600 + 30 * 60)};
  ProbeConfig probe;
  probe.ID = "p-1";
  ProbeConfig no_id;

  const struct {
    std::string name;
    shared::config::Target target;
    std::string want;
  } cases[] = {
      {"empty.json", shared::config::MakeTarget(empty), "{}"},
      {"key-empty.json", shared::config::MakeTarget(key_empty), R"({"tempKey":""})"},
      {"denied.json", shared::config::MakeTarget(denied),
       R"({"tempKey":"k\u003c\u0026\u003e","denyDate":"2017-09-14T10:21:33.123456789+09:00"})"},
      {"utc.json", shared::config::MakeTarget(whole_second_utc),
       R"({"denyDate":"2017-09-14T01:21:33Z"})"},
      {"trimmed.json", shared::config::MakeTarget(trimmed),
       R"({"denyDate":"2017-09-13T19:51:33.5-05:30"})"},
      {"probe.json", shared::config::MakeTarget(probe), R"({"id":"p-1"})"},
      {"noid.json", shared::config::MakeTarget(no_id), "{}"},
  };
  for (const auto& c : cases) {
    // Saving and reading raw bytes, not loading again, pins the exact form: member order, no
    // spaces and no newline at the end.
    ASSERT_TRUE(shared::config::Save(c.target, dir_ / c.name, true).has_value()) << c.name;
    EXPECT_EQ(ReadFile(dir_ / c.name), c.want) << c.name;
  }
}

TEST_F(DocumentsTest, AdmissionStateReadsBack) {
  WriteFile(dir_ / "noauthprobe.json",
            R"({"tempKey":"","denyDate":"2017-09-14T10:21:33.123456789+09:00"})");
  NoAuthProbeConfig n;
  ASSERT_TRUE(shared::config::Load(n, {dir_ / "noauthprobe.json"}).has_value());
  ASSERT_TRUE(n.TempKey.has_value());
  // The empty key must come back as set, or a registration that stored no key would look like one
  // that never happened.
  EXPECT_EQ(*n.TempKey, "");
  ASSERT_TRUE(n.DenyDate.has_value());
  // 10:21:33 at +09:00 is 01:21:33 UTC, second 1505352093; all nine digits of the fraction are
  // kept.
  EXPECT_EQ(*n.DenyDate, (commons::Time{1505352093, 123456789, 9 * 3600}));

  // An empty object is a valid document and leaves both members unset, not filled with an empty
  // string or the zero time.
  NoAuthProbeConfig fresh;
  WriteFile(dir_ / "fresh.json", "{}");
  ASSERT_TRUE(shared::config::Load(fresh, {dir_ / "fresh.json"}).has_value());
  EXPECT_FALSE(fresh.TempKey.has_value());
  EXPECT_FALSE(fresh.DenyDate.has_value());
}

TEST_F(DocumentsTest, ShorterIdentifierOverLongerLeavesExactlyTheNewDocument) {
  const std::string path = dir_ / "probe.json";
  ProbeConfig longer;
  // This first document takes 109 bytes and the second 10. Writing over the old file without
  // shortening it would leave 99 bytes of the old text behind the new object.
  longer.ID = std::string(100, 'x');
  ASSERT_TRUE(shared::config::Save(longer, path, true).has_value());
  ProbeConfig shorter;
  shorter.ID = "y";
  ASSERT_TRUE(shared::config::Save(shorter, path, true).has_value());
  EXPECT_EQ(ReadFile(path), R"({"id":"y"})");
}

// Keys match without regard to case, so "APIKEY" fills the apiKey member, and unknown keys are
// skipped at the top level as well as inside "central".
TEST_F(DocumentsTest, MainDocumentAsAPersonWritesIt) {
  WriteFile(dir_ / "config.json", R"({
  "domain": {
    "APIKEY": "key"
  },
  "central": {
    "url": "wss://central.example:443/ws",
    "entryPoints": {"a": "b"},
    "unknown": 1
  },
  "extra": true
})");
  AllConfig c;
  ASSERT_TRUE(shared::config::Load(c, {dir_ / "config.json"}).has_value());
  EXPECT_EQ(c.Domain.APIKey, "key");
  EXPECT_EQ(c.Central.URL, "wss://central.example:443/ws");
  EXPECT_EQ(c.Central.EntryPoints.at("a"), "b");

  // Writing back uses the program's own key spelling and order, and the unknown members are gone
  // because loading did not keep them.
  auto out = shared::config::marshal(shared::config::MakeTarget(c), ".json");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"domain":{"apiKey":"key"},"central":{"url":"wss://central.example:443/ws",)"
                  R"("entryPoints":{"a":"b"}}})");
}

// A second "central" object is merged into the first and does not start from a fresh one, so a
// member it does not name, here the URL, keeps its earlier value.
TEST_F(DocumentsTest, RepeatedObjectKeepsWhatTheFirstSet) {
  WriteFile(dir_ / "config.json",
            R"({"central":{"url":"ws://127.0.0.1:9/"},"central":{"entryPoints":{}}})");
  AllConfig c;
  ASSERT_TRUE(shared::config::Load(c, {dir_ / "config.json"}).has_value());
  EXPECT_EQ(c.Central.URL, "ws://127.0.0.1:9/");
  EXPECT_TRUE(c.Central.EntryPoints.empty());
}

TEST_F(DocumentsTest, EnvironmentNamesOfTheMainDocument) {
  WriteFile(
      dir_ / "config.json",
      R"({"domain":{"apiKey":"file-key"},"central":{"url":"ws://file","entryPoints":{"x":"1"}}})");
  // The loads below name the file by a relative path, so the working directory has to be the one
  // that holds it.
  ScopedCwd cwd(dir_.path());
  {
    ScopedEnv url("_CENTRAL_URL", "ws://127.0.0.1:9/");
    // With no prefix the name still begins with the separator. DOMAIN_APIKEY without it is just
    // another variable, and the key from the file stands.
    ScopedEnv no_underscore("DOMAIN_APIKEY", "ignored");
    // A variable for a map holds a whole mapping as text and is laid over the file's entries: y is
    // added and x from the file remains.
    ScopedEnv entry("_CENTRAL_ENTRYPOINTS", "{y: '2'}");
    AllConfig c;
    ASSERT_TRUE(shared::config::Load(c, {"config.json"}).has_value());
    EXPECT_EQ(c.Central.URL, "ws://127.0.0.1:9/");
    EXPECT_EQ(c.Domain.APIKey, "file-key");
    EXPECT_EQ(c.Central.EntryPoints, (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
  }
  {
    // Both spellings are set, and the one that matches the field names' own case is preferred to
    // the all upper-case one.
    ScopedEnv exact("_Central_URL", "ws://exact");
    ScopedEnv upper("_CENTRAL_URL", "ws://upper");
    // A variable may also name a whole record; its text is decoded into the record and replaces
    // the file's apiKey.
    ScopedEnv domain("_DOMAIN", "{apiKey: whole}");
    AllConfig c;
    ASSERT_TRUE(shared::config::Load(c, {"config.json"}).has_value());
    EXPECT_EQ(c.Central.URL, "ws://exact");
    EXPECT_EQ(c.Domain.APIKey, "whole");
  }
  {
    // A prefix goes before the underscore, in the exact spelling (app_Domain_APIKey) and in the
    // upper-case one (APP_CENTRAL_URL). Once it is set, the unprefixed _CENTRAL_URL no longer
    // counts.
    ScopedEnv p("CONFIG_ENV_PREFIX", "app");
    ScopedEnv plain("_CENTRAL_URL", "ws://unprefixed");
    ScopedEnv upper("APP_CENTRAL_URL", "ws://app");
    ScopedEnv key("app_Domain_APIKey", "app-key");
    AllConfig c;
    ASSERT_TRUE(shared::config::Load(c, {"config.json"}).has_value());
    EXPECT_EQ(c.Central.URL, "ws://app");
    EXPECT_EQ(c.Domain.APIKey, "app-key");
  }
  {
    // The prefix is converted too, and not only its ASCII letters.
    ScopedEnv p("CONFIG_ENV_PREFIX", "\xc3\xa4");                      // ä
    ScopedEnv ascii("\xc3\xa4_CENTRAL_URL", "ws://ascii-upper-case");  // ä_CENTRAL_URL
    ScopedEnv upper("\xc3\x84_CENTRAL_URL", "ws://upper-case");        // Ä_CENTRAL_URL
    AllConfig c;
    ASSERT_TRUE(shared::config::Load(c, {"config.json"}).has_value());
    // Converting only ASCII letters would leave the bytes c3 a4 as they are and pick the first
    // variable; full conversion turns them into c3 84.
    EXPECT_EQ(c.Central.URL, "ws://upper-case");
  }
}

// The state documents take variables by the same rules as the main one, including a date given as
// RFC 3339 text.
TEST_F(DocumentsTest, EnvironmentNamesOfTheStateDocuments) {
  ScopedEnv key("_TEMPKEY", "from-env");
  ScopedEnv date("_DenyDate", "2017-09-14T10:21:33+09:00");
  ScopedEnv id("_ID", "probe-env");
  NoAuthProbeConfig n;
  // A file that does not exist is no error: the load succeeds and the variables alone fill the
  // fields. The same holds below for an empty list of paths.
  ASSERT_TRUE(shared::config::Load(n, {dir_ / "missing.json"}).has_value());
  EXPECT_EQ(n.TempKey.value(), "from-env");
  EXPECT_EQ(commons::FormatRFC3339(n.DenyDate.value()), "2017-09-14T10:21:33+09:00");
  ProbeConfig p;
  ASSERT_TRUE(shared::config::Load(p, {}).has_value());
  EXPECT_EQ(p.ID.value(), "probe-env");

  ScopedEnv bad("_DENYDATE", "not a date");
  // The exact name would win over the upper-case one and hide the bad value, so it has to be unset
  // for the failure to show.
  ScopedEnv exact_unset("_DenyDate", std::nullopt);
  NoAuthProbeConfig m;
  EXPECT_FALSE(shared::config::Load(m, {}).has_value());
}

// A number is not turned into text for a string field; 8080 fails the load and does not become
// "8080".
TEST_F(DocumentsTest, WrongTypeInMainDocumentFailsTheLoad) {
  WriteFile(dir_ / "config.json", R"({"central":{"url":8080}})");
  AllConfig c;
  auto st = shared::config::Load(c, {dir_ / "config.json"});
  EXPECT_FALSE(st.has_value());
}

// The optional reconnection record: absent it is off with no delay set, and
// its two fields take their variables like every other field.
TEST_F(DocumentsTest, ReconnectRecordFromTheDocumentAndTheEnvironment) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::string central;  // the "central" object's members after "url"
    std::map<std::string, std::string> env;
    bool enabled;
    std::optional<nanoseconds> max_delay;
  };
  // Delays are written as number and unit pairs: "1h30m" is 90 minutes and "2.5s" is 2500
  // milliseconds. In the row with exact names, the document says true and 5m; the exact variables
  // win over both the document and the upper-case variable, giving false and 2s. A record that
  // only enables reconnection leaves the delay unset.
  const Case cases[] = {
      {"absent", "", {}, false, std::nullopt},
      {"document",
       R"(,"reconnect":{"enabled":true,"maxDelay":"1h30m"})",
       {},
       true,
       std::chrono::minutes(90)},
      {"key case folded",
       R"(,"Reconnect":{"ENABLED":true,"maxdelay":"2.5s"})",
       {},
       true,
       std::chrono::milliseconds(2500)},
      {"enabled alone", R"(,"reconnect":{"enabled":true})", {}, true, std::nullopt},
      {"environment without the record",
       "",
       {{"_CENTRAL_RECONNECT_ENABLED", "true"}, {"_CENTRAL_RECONNECT_MAXDELAY", "750ms"}},
       true,
       std::chrono::milliseconds(750)},
      {"exact names first",
       R"(,"reconnect":{"enabled":true,"maxDelay":"5m"})",
       {{"_Central_Reconnect_Enabled", "false"},
        {"_CENTRAL_RECONNECT_ENABLED", "true"},
        {"_Central_Reconnect_MaxDelay", "2s"}},
       false,
       std::chrono::seconds(2)},
      {"whole record",
       "",
       {{"_CENTRAL_RECONNECT", "{enabled: true, maxDelay: 1m}"}},
       true,
       std::chrono::minutes(1)},
  };
  for (const Case& c : cases) {
    // The members are spliced in behind the URL, so each non-empty text begins with its own comma
    // and an empty one leaves an object with only the URL.
    WriteFile(dir_ / "config.json", R"({"central":{"url":"ws://c")" + c.central + "}}");
    // The variables must stay set until the load has run, so their guards are held here; leaving
    // the loop body drops them, and the next case starts without them.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    AllConfig loaded;
    auto st = shared::config::Load(loaded, {dir_ / "config.json"});
    // A failed load stops the test with its message, since the values checked below would mean
    // nothing.
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(loaded.Central.Reconnect.Enabled, c.enabled) << c.name;
    EXPECT_EQ(loaded.Central.Reconnect.MaxDelay, c.max_delay) << c.name;
  }
}

TEST_F(DocumentsTest, ReconnectValuesThatDoNotDecodeFailTheLoad) {
  struct Case {
    const char* name;
    std::string reconnect;
    std::map<std::string, std::string> env;
  };
  // A delay needs text with a known unit: neither "300" nor the bare number 300 is read as some
  // default unit, and 3d is refused. The environment rows start from an empty, valid record, so
  // the failure can only come from the variable.
  const Case cases[] = {
      {"delay without unit", R"({"maxDelay":"300"})", {}},
      {"delay as a number", R"({"maxDelay":300})", {}},
      {"unknown unit", R"({"maxDelay":"3d"})", {}},
      {"flag as text", R"({"enabled":"on please"})", {}},
      {"record as text", R"("yes")", {}},
      {"environment delay", "{}", {{"_CENTRAL_RECONNECT_MAXDELAY", "soon"}}},
      {"environment flag", "{}", {{"_CENTRAL_RECONNECT_ENABLED", "[true]"}}},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / "config.json",
              R"({"central":{"url":"ws://c","reconnect":)" + c.reconnect + "}}");
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    AllConfig loaded;
    // The bad value is not skipped in favour of a default: one undecodable field in an optional
    // record fails the whole load.
    EXPECT_FALSE(shared::config::Load(loaded, {dir_ / "config.json"}).has_value()) << c.name;
  }
}

TEST_F(DocumentsTest, ReconnectRecordIsWrittenOnlyWhenSet) {
  AllConfig c;
  c.Central.URL = "ws://c";
  auto plain = shared::config::marshal(shared::config::MakeTarget(c), ".json");
  ASSERT_TRUE(plain.has_value());
  // The empty key and the empty map are written even so; only the optional record is left out when
  // nothing in it is set.
  EXPECT_EQ(*plain, R"({"domain":{"apiKey":""},"central":{"url":"ws://c","entryPoints":{}}})");

  c.Central.Reconnect.Enabled = true;
  // 90 seconds are written in the largest fitting units, as 1m30s, which is also a form that
  // loading accepts.
  c.Central.Reconnect.MaxDelay = std::chrono::seconds(90);
  auto set = shared::config::marshal(shared::config::MakeTarget(c), ".json");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, R"({"domain":{"apiKey":""},"central":{"url":"ws://c","entryPoints":{},)"
                  R"("reconnect":{"enabled":true,"maxDelay":"1m30s"}}})");
}

// Like "reconnect": a document without the keepalive record writes back
// without it; one that sets it writes what it set, and no more.
TEST_F(DocumentsTest, KeepaliveRecordIsWrittenOnlyWhenSet) {
  // Already in the exact form the writer produces, so the loaded configuration can be compared
  // with it byte for byte.
  const std::string plain =
      R"({"domain":{"apiKey":"k"},"central":{"url":"ws://c","entryPoints":{}}})";
  WriteFile(dir_ / "plain.json", plain);
  AllConfig c;
  ASSERT_TRUE(shared::config::Load(c, {dir_ / "plain.json"}).has_value());
  auto written = shared::config::marshal(shared::config::MakeTarget(c), ".json");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, plain);

  // The same loaded object is changed and written again: the key and URL from the file must
  // remain, with the new record added after them.
  c.Central.Keepalive.Enabled = true;
  c.Central.Keepalive.Interval = std::chrono::seconds(90);
  written = shared::config::marshal(shared::config::MakeTarget(c), ".json");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, R"({"domain":{"apiKey":"k"},"central":{"url":"ws://c","entryPoints":{},)"
                      R"("keepalive":{"enabled":true,"interval":"1m30s"}}})");
}

}  // namespace
}  // namespace config
