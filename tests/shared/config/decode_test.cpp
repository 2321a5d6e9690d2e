// Decoding documents into records: by extension and the fallback chain, every
// value kind, key case, null, and each format's own forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "records.h"
#include "shared/config/util.h"

namespace shared::config {
namespace {

using fixture::Sample;

// Feeds short JSON, YAML and TOML texts to unmarshalData and checks the record, or the error text,
// that comes out. Decode passes a Sample as the target, so a document is written straight into the
// caller's record; CaseRec plays that part for two keys that differ only in case. The
// specialization of Describe must be declared before anything instantiates it for CaseRec, so it
// stands ahead of the tests. The message "failed to decode config" belongs to the fallback chain,
// and several tests compare against it to tell whether one reader or the whole chain answered.
struct CaseRec {
  std::string Lower;  // "name"
  std::string Upper;  // "Name"
};

}  // namespace

template <>
struct Describe<CaseRec> {
  // The order of the two entries matters: a key that matches neither name exactly, such as "NAME",
  // goes to the first field that matches without case, here Lower. An explicit specialization
  // cannot be written inside a nested namespace, so the unnamed one is closed before it and
  // reopened after it.
  static std::vector<FieldInfo> Fields() {
    return {Field("Lower", &CaseRec::Lower, "name"), Field("Upper", &CaseRec::Upper, "Name")};
  }
};

namespace {

// Decodes into s in place: fields the document does not name keep what they held, so a test can
// decode twice into one Sample and see what the second document changed.
commons::Status Decode(Sample& s, std::string_view ext, std::string_view data) {
  return unmarshalData(MakeTarget(s), ext, data);
}

// A known extension is tied to one reader: YAML text under .json fails although the YAML reader
// would take it. Any other extension, the empty one included, goes through the readers in turn
// until one accepts the text. The match on the extension is by exact case, so .JSON counts as
// unknown.
TEST(DecodeTest, ByExtensionAndFallbackChain) {
  const std::string json = R"({"text":"j"})";
  const std::string yaml = "text: y\n";
  const std::string toml = "text = \"t\"\n";
  const struct {
    const char* ext;
    std::string body;
    const char* want;  // nullptr: must fail
  } cases[] = {
      {".json", json, "j"}, {".yml", yaml, "y"},      {".yaml", yaml, "y"},
      {".toml", toml, "t"}, {".JSON", json, "j"},  // unknown case: TOML fails, then JSON
      {".conf", yaml, "y"},                        // TOML and JSON fail, then YAML
      {"", toml, "t"},      {".json", yaml, nullptr}, {".toml", json, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that a value left by the case before cannot pass for a
    // decoded one.
    Sample s;
    auto st = Decode(s, c.ext, c.body);
    if (c.want == nullptr) {
      ASSERT_FALSE(st.has_value()) << c.ext << " " << c.body;
      // A known extension reports its own reader's error.
      EXPECT_NE(st.error().message(), "failed to decode config");
    } else {
      ASSERT_TRUE(st.has_value()) << c.ext << ": " << st.error().message();
      EXPECT_EQ(s.Text, c.want) << c.ext;
    }
  }
}

// When no reader takes the text, the chain answers with one fixed message instead of the error of
// whichever reader came last. Changing this text also empties the EXPECT_NE checks of other tests,
// which would then pass without proving anything.
TEST(DecodeTest, FallbackChainFailureHasOneMessage) {
  Sample s;
  auto st = Decode(s, ".conf", "{{{ not : any [ format");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to decode config");
}

// Empty input is not a JSON value, so it is an error here, while an empty YAML document succeeds
// and sets nothing.
TEST(DecodeTest, EmptyJsonFileIsTheReadersError) {
  Sample s;
  auto st = Decode(s, ".json", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message(), "failed to decode config");
  EXPECT_FALSE(st.error().message().empty());
}

// The "hidden" key has the same name as a member of Sample, yet must not reach it: only described
// fields can be set from a document. Unknown keys are skipped together with whatever is nested
// below them.
TEST(DecodeTest, JsonFillsEveryKindAndIgnoresUnknownAndHiddenKeys) {
  Sample s;
  auto st = Decode(s, ".json", R"({
    "text": "a", "count": -7, "flag": true, "ratio": 0.25, "opt": "",
    "when": "2017-09-14T10:21:33.5+09:00", "list": ["x", "y"], "map": {"k": "v"},
    "any": {"n": 3, "s": "t", "l": [1, null]},
    "nested": {"name": "n", "tags": ["t"]}, "ref": {"name": "r"},
    "servers": [{"host": "h0", "port": 1}, {"host": "h1"}],
    "hidden": "must not be read", "unknown": {"deep": [1, 2]}
  })");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(s.Text, "a");
  EXPECT_EQ(s.Count, -7);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Ratio, 0.25);
  // An empty string is a value: Opt must be present and empty, not absent.
  ASSERT_TRUE(s.Opt.has_value());
  EXPECT_EQ(*s.Opt, "");
  ASSERT_TRUE(s.When.has_value());
  // Formatting the time again shows that both the offset and the fraction survive: .5 comes back
  // as .5, neither padded with zeros nor shifted to UTC.
  EXPECT_EQ(commons::FormatRFC3339(*s.When), "2017-09-14T10:21:33.5+09:00");
  EXPECT_EQ(s.List, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.Map.at("k"), "v");
  EXPECT_EQ(s.Any.at("n").as_int64(), 3);
  EXPECT_EQ(s.Any.at("s").as_string(), "t");
  // A null inside free-form data is kept as an element, so the list [1, null] still has two
  // entries.
  EXPECT_TRUE(s.Any.at("l").as_array().at(1).is_null());
  EXPECT_EQ(s.Nested.Name, "n");
  EXPECT_EQ(s.Nested.Tags, std::vector<std::string>{"t"});
  ASSERT_TRUE(s.Ref.has_value());
  EXPECT_EQ(s.Ref->Name, "r");
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_EQ(s.Servers[0].Port, 1);
  EXPECT_EQ(s.Servers[1].Host, "h1");
  EXPECT_EQ(s.hidden, "");
}

// The last case shows both steps in one document: "nAmE" folds to Lower and sets "d", then "name"
// matches Lower exactly and sets "e". Upper stays empty because folding stops at the first field
// that fits.
TEST(DecodeTest, JsonKeysExactFirstThenWithoutCase) {
  const struct {
    const char* doc;
    const char* lower;
    const char* upper;
  } cases[] = {
      {R"({"name":"a"})", "a", ""},
      {R"({"Name":"b"})", "", "b"},  // exact match beats the earlier folded one
      {R"({"NAME":"c"})", "c", ""},  // no exact match: first field that folds
      {R"({"nAmE":"d","name":"e"})", "e", ""},
  };
  for (const auto& c : cases) {
    CaseRec r;
    ASSERT_TRUE(unmarshalData(MakeTarget(r), ".json", c.doc).has_value()) << c.doc;
    EXPECT_EQ(r.Lower, c.lower) << c.doc;
    EXPECT_EQ(r.Upper, c.upper) << c.doc;
  }
  // YAML keys are matched exactly.
  Sample s;
  // "TEXT" is an unknown key to the YAML reader, so it is ignored and decoding still succeeds;
  // only the untouched field shows the mismatch.
  ASSERT_TRUE(Decode(s, ".yaml", "TEXT: a\n").has_value());
  EXPECT_EQ(s.Text, "");
}

// A key repeated in one document decodes into the same record each time, as
// a later document would: records and maps keep what the first named, lists
// are replaced. TOML forbids a key defined twice, and its reader says so.
TEST(DecodeTest, RepeatedKeySetsOnlyWhatItNames) {
  // Merging goes one level down and no further. In the "any" case the second document part
  // replaces the whole of "o", so {"x":1} is gone and {"y":2} remains, while "map" keeps "a"
  // beside the new "b". The second "servers" list drops the host of the first.
  const struct {
    const char* ext;
    std::string doc;
    std::string same_as;  // empty: must fail
  } cases[] = {
      {".json", R"({"nested":{"name":"n"},"nested":{"tags":["t"]}})",
       R"({"nested":{"name":"n","tags":["t"]}})"},
      {".json", R"({"ref":{"name":"r"},"text":"a","REF":{"tags":["t"]},"Text":"b"})",
       R"({"ref":{"name":"r","tags":["t"]},"text":"b"})"},
      {".json",
       R"({"map":{"a":"1","b":"2"},"map":{"b":"3"},"any":{"o":{"x":1}},"any":{"o":{"y":2}}})",
       R"({"map":{"a":"1","b":"3"},"any":{"o":{"y":2}}})"},
      {".json",
       R"({"servers":[{"host":"h"}],"servers":[{"port":1}],"list":["a","b"],"list":["c"]})",
       R"({"servers":[{"port":1}],"list":["c"]})"},
      {".json", R"({"nested":{"name":"n","name":"m"},"nested":null})",
       R"({"nested":{"name":"m"}})"},
      {".yaml", "nested:\n  name: n\nnested:\n  tags: [t]\nmap: {a: '1'}\nmap: {b: '2'}\n",
       R"({"nested":{"name":"n","tags":["t"]},"map":{"a":"1","b":"2"}})"},
      {".toml", "[nested]\nname = \"n\"\n[nested]\ntags = [\"t\"]\n", ""},
      {".toml", "text = \"a\"\ntext = \"b\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Sample got;
    auto st = Decode(got, c.ext, c.doc);
    // The failing cases must show the TOML reader's own error, which proves the chain was not
    // entered.
    if (c.same_as.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message(), "failed to decode config");
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    Sample want;
    ASSERT_TRUE(Decode(want, ".json", c.same_as).has_value());
    // Both records are compared as JSON text, which covers the fields the encoder writes in one
    // check. The expected record comes from a document without repeated keys, so it does not
    // depend on the merging under test.
    EXPECT_EQ(marshal(MakeTarget(got), ".json").value(),
              marshal(MakeTarget(want), ".json").value());
  }
}

// The numbers sit just outside what fits: 2147483648 is one more than the largest signed 32-bit
// integer, and 99999999999999999999 exceeds the largest 64-bit one, about 9.2e18. Neither may be
// wrapped or cut, and 1.5 may not be rounded to fit an integer.
TEST(DecodeTest, WrongTypesFail) {
  const struct {
    const char* ext;
    const char* doc;
  } cases[] = {
      {".json", R"({"text": 5})"},
      {".json", R"({"count": "5"})"},
      {".json", R"({"count": 1.5})"},
      {".json", R"({"count": 99999999999999999999})"},
      {".json", R"({"servers": [{"port": 2147483648}]})"},
      {".json", R"({"flag": "true"})"},
      {".json", R"({"list": "a"})"},
      {".json", R"({"map": [1]})"},
      {".json", R"({"map": {"k": 1}})"},
      {".json", R"({"nested": "x"})"},
      {".json", R"({"when": "yesterday"})"},
      {".json", R"({"when": 5})"},
      {".json", R"(["not", "a", "record"])"},
      {".yaml", "count: abc\n"},
      {".yaml", "text: {a: b}\n"},
      {".yaml", "flag: maybe\n"},
      {".yaml", "count: '5'\n"},  // quoted: text, not a number
      {".toml", "count = \"5\"\n"},
      {".toml", "text = 5\n"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = Decode(s, c.ext, c.doc);
    EXPECT_FALSE(st.has_value()) << c.ext << " " << c.doc;
  }
}

// A value that does not fit may be a secret put in the wrong place: the
// error names the format, the kind of value, what was expected, where it
// stands and under which key, never the value.
TEST(DecodeTest, ErrorsNameKeyTypeAndPositionButNeverTheValue) {
  const struct {
    const char* ext;
    std::string doc;
    std::string want;
  } cases[] = {
      {".json", R"({"nested":"SECRET"})",
       R"(json: cannot decode string into record at line 1, column 11 (key "nested"))"},
      {".json", "{\n  \"servers\": [\n    {\"host\": \"h\"},\n    {\"port\": \"SECRET\"}\n  ]\n}",
       R"(json: cannot decode string into integer at line 4, column 14 (key "port") (key "servers"))"},
      {".json", R"({"nest\u0065d": {"name": ["SECRET"]}})",
       R"(json: cannot decode list into text at line 1, column 26 (key "name") (key "nested"))"},
      {".json", R"({"count": 1, "text": "a", "count": "SECRET"})",
       R"(json: cannot decode string into integer at line 1, column 36 (key "count"))"},
      {".json", R"({"count": 99999999999999999999})",
       R"(json: cannot decode number into integer at line 1, column 11 (key "count"))"},
      {".json", R"({"when": "SECRET"})",
       R"(json: parsing time as RFC 3339: cannot parse at line 1, column 10 (key "when"))"},
      {".json", R"("SECRET")", "json: cannot decode string into record at line 1, column 1"},
      {".yaml", "text: a\nnested: SECRET\n",
       R"(yaml: cannot decode scalar into record at line 2, column 9 (key "nested"))"},
      {".yaml", "count: 99999999999999999999 # SECRET\n",
       R"(yaml: scalar overflows integer at line 1, column 8 (key "count"))"},
      // The entries of a map are named by their position alone.
      {".yaml", "map:\n  k: [SECRET]\n",
       R"(yaml: cannot decode list into text at line 2, column 6 (key "map"))"},
      {".toml", "text = \"a\"\nnested = \"SECRET\"\n",
       R"(toml: cannot decode string into record at line 2, column 10 (key "nested"))"},
      {".toml", "[nested]\nname = 1e9\n",
       R"(toml: cannot decode number into text at line 2, column 8 (key "name") (key "nested"))"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = Decode(s, c.ext, c.doc);
    ASSERT_FALSE(st.has_value()) << c.doc;
    EXPECT_EQ(st.error().message(), c.want) << c.doc;
    // Already implied by the exact comparison above, but it states the rule on its own, so an
    // edited expectation that contained the value would still fail.
    EXPECT_EQ(st.error().message().find("SECRET"), std::string::npos);
  }
}

// The formats differ on null. JSON null clears an optional or a list but leaves a plain text as it
// was; YAML null also resets a plain text and a nested record. The fields are filled beforehand so
// that "cleared" and "left alone" can be told apart.
TEST(DecodeTest, NullEmptiesReferencesInJsonAndAnythingInYaml) {
  Sample s;
  s.Text = "keep";
  s.Opt = "x";
  s.List = {"a"};
  ASSERT_TRUE(Decode(s, ".json", R"({"text":null,"opt":null,"list":null})").has_value());
  EXPECT_EQ(s.Text, "keep");
  EXPECT_FALSE(s.Opt.has_value());
  EXPECT_TRUE(s.List.empty());

  s.Nested.Name = "n";
  ASSERT_TRUE(Decode(s, ".yaml", "text: ~\nnested: null\n").has_value());
  EXPECT_EQ(s.Text, "");
  EXPECT_EQ(s.Nested.Name, "");
  // An empty YAML document sets nothing.
  s.Text = "still";
  ASSERT_TRUE(Decode(s, ".yaml", "").has_value());
  EXPECT_EQ(s.Text, "still");
}

// The field decides how an unquoted scalar is read: 8080 becomes the text "8080", 0x10 the integer
// 16, and true the text "true" in Opt. Under "any" no field type exists, so the scalar's own form
// decides, and the quotes in '7' keep it a string.
TEST(DecodeTest, YamlScalarsTakeTheirFieldsType) {
  Sample s;
  auto st = Decode(s, ".yaml",
                   "text: 8080\ncount: 0x10\nflag: yes\nratio: 1.5\nopt: true\n"
                   "when: 2017-09-14T10:21:33Z\nany: {n: 3, f: 0.5, b: true, s: x, q: '7'}\n"
                   "servers:\n  - host: a\n    port: 9\n");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(s.Text, "8080");
  EXPECT_EQ(s.Count, 16);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Ratio, 1.5);
  EXPECT_EQ(s.Opt.value(), "true");
  EXPECT_EQ(commons::FormatRFC3339(s.When.value()), "2017-09-14T10:21:33Z");
  EXPECT_EQ(s.Any.at("n").as_int64(), 3);
  EXPECT_EQ(s.Any.at("f").as_double(), 0.5);
  EXPECT_TRUE(s.Any.at("b").as_bool());
  EXPECT_EQ(s.Any.at("s").as_string(), "x");
  EXPECT_EQ(s.Any.at("q").as_string(), "7");
  ASSERT_EQ(s.Servers.size(), 1u);
  EXPECT_EQ(s.Servers[0].Port, 9);
}

// Nine levels of nine aliases each: 9^9 scalars once expanded.
std::string AliasBomb() {
  // The first level holds nine scalars, and each of the eight levels from b to i multiplies that
  // by nine, giving 9^9 = 387,420,489 from a text of a few hundred bytes.
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const char below = static_cast<char>(level - 1);
    doc += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", level,
                       below);
  }
  // The last alias hangs below "map", a key the record has, so the expansion is reached through a
  // described field too.
  return doc + "map: {k: *i}\n";
}

// The second and third documents contain themselves, so expanding them would never end. They must
// stop at the same bound, with the same message, as the merely huge one.
TEST(DecodeTest, AliasExpansionIsBounded) {
  const std::string too_large = "yaml: document too large once its aliases are expanded";
  for (const std::string& doc :
       {AliasBomb(), std::string("list: &x [a, *x]\n"), std::string("map: &m {k: *m}\n")}) {
    Sample s;
    // A steady clock cannot jump when the system time is set. The limit of one second catches a
    // reader that reports the right error only after doing most of the expansion.
    const auto start = std::chrono::steady_clock::now();
    auto st = Decode(s, ".yaml", doc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(st.has_value()) << doc;
    EXPECT_EQ(st.error().message(), too_large);
  }
}

// The counterpart to the test above: the bound must not reject honest use of aliases, nor large
// documents that have none.
TEST(DecodeTest, AliasesWithinTheBoundAndDenseDocumentsDecode) {
  Sample s;
  auto st = Decode(s, ".yaml",
                   "nested: &n {name: shared, tags: &t [a, b]}\nref: *n\nlist: *t\n"
                   "servers: [{host: &h h1}, {host: *h}]\n");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(s.Ref->Name, "shared");
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Servers[1].Host, "h1");

  // The densest documents without aliases: a node for almost every byte.
  std::string keys = "map: {", lists = "list: [", nests = "any: {n: ";
  // Entries such as "k0," are keys without a value, that is null, which the map must accept. The
  // three documents stress the number of keys, the number of list items and, with 200 brackets,
  // the depth.
  for (int i = 0; i < 100000; ++i) keys += "k" + std::to_string(i) + ",";
  for (int i = 0; i < 100000; ++i) lists += "a,";
  for (int i = 0; i < 200; ++i) nests += "[";
  nests += std::string(200, ']') + "}\n";
  for (const std::string& doc : {keys + "}\n", lists + "]\n", nests}) {
    Sample dense;
    auto decoded = Decode(dense, ".yaml", doc);
    // The message is evaluated only if the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(decoded.has_value()) << doc.substr(0, 20) << ": " << decoded.error().message();
  }
}

// TOML keys also match without case, as "Text" shows. Each [[servers]] header appends one record
// to the list, and the second leaves out its port without failing.
TEST(DecodeTest, TomlTablesArraysAndDates) {
  Sample s;
  auto st = Decode(s, ".toml",
                   "Text = \"folded\"\ncount = 2\nwhen = 2017-09-14T10:21:33.25-05:30\n"
                   "[nested]\nname = \"n\"\ntags = [\"a\", \"b\"]\n"
                   "[[servers]]\nhost = \"x\"\nport = 1\n[[servers]]\nhost = \"y\"\n");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(s.Text, "folded");
  EXPECT_EQ(s.Count, 2);
  EXPECT_EQ(commons::FormatRFC3339(s.When.value()), "2017-09-14T10:21:33.25-05:30");
  EXPECT_EQ(s.Nested.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_EQ(s.Servers[1].Host, "y");
}

}  // namespace
}  // namespace shared::config
