// The field pass: environment names and values, defaults, required and hidden
// fields, down through nested records and lists.
#include <gtest/gtest.h>

#include <chrono>

#include "records.h"
#include "scoped.h"
#include "scoped_env.h"
#include "shared/config/util.h"

namespace shared::config {
namespace {

// Runs unmarshalTags over described records and checks how variables and defaults end up in their
// fields. The small types here carry the annotations that Sample lacks, and their Describe
// specialisations hold them. Pass wraps a record as a target and starts the walk with a list of
// prefix parts, to which each nested field adds its own name. Tests set variables for their own
// scope, call Pass and look at the record, so values already in it stand for what a file would
// have supplied.
struct Base {
  std::string Zone;
};

struct Annotated {
  std::string Port;
  std::string Token;
  std::vector<std::string> Tags;
  Base Embedded;  // embedded, anonymous
  Base Plain;     // embedded, keeps its part
  fixture::Inner Group;
};

struct Needs {
  std::string Key;
  std::string Soft;
  std::string Both;
};

}  // namespace

// The unnamed namespace is closed around the specialisations because they must be declared in a
// namespace that encloses the primary template; it opens again after them.
template <>
struct Describe<Base> {
  static std::vector<FieldInfo> Fields() { return {Field("Zone", &Base::Zone, "zone")}; }
};

template <>
struct Describe<Annotated> {
  static std::vector<FieldInfo> Fields() {
    // Defaults are written as text and parsed like values from the environment, so "[a, b]" gives
    // a list of two. The names given here count, not the member names: Embedded goes by Base and
    // Plain by Other.
    return {
        Field("Port", &Annotated::Port, "port").Default("8080"),
        Field("Token", &Annotated::Token, "token").Env("MY_TOKEN"),
        Field("Tags", &Annotated::Tags, "tags").Default("[a, b]"),
        Field("Base", &Annotated::Embedded, "base").Embedded().Anonymous(),
        Field("Other", &Annotated::Plain, "other").Embedded(),
        Field("Group", &Annotated::Group, "group").Env("WHOLE_GROUP"),
    };
  }
};

template <>
struct Describe<Needs> {
  static std::vector<FieldInfo> Fields() {
    // Soft asks with the text "True", which does not count as required; the comparison is with
    // "true" exactly.
    return {Field("Key", &Needs::Key, "key").Required(),
            Field("Soft", &Needs::Soft, "soft").Required("True"),
            Field("Both", &Needs::Both, "both").Required().Default("d")};
  }
};

namespace {

using fixture::Sample;
using testsupport::ScopedEnv;

// The default is one empty prefix part, not an empty list. Joined to the field name with an
// underscore it gives names such as _Text.
commons::Status Pass(auto& record, std::vector<std::string> prefixes = {""}) {
  return unmarshalTags(MakeTarget(record), prefixes);
}

TEST(FieldPassTest, DerivedNamesExactBeforeUpperCase) {
  // Each row sets its variables, runs with one prefix and states the resulting text; "file" means
  // that none of the names matched.
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::string prefix;
    const char* want;
  } cases[] = {
      {{{"_Text", "exact"}}, "", "exact"},
      {{{"_TEXT", "upper"}}, "", "upper"},
      {{{"_Text", "exact"}, {"_TEXT", "upper"}}, "", "exact"},
      {{{"_Text", ""}, {"_TEXT", "upper"}}, "", "upper"},  // empty counts as unset
      {{{"TEXT", "no underscore"}, {"Text", "no underscore"}}, "", "file"},
      {{{"app_Text", "exact"}, {"APP_TEXT", "upper"}}, "app", "exact"},
      {{{"APP_TEXT", "upper"}, {"_TEXT", "unprefixed"}}, "app", "upper"},
      // Upper case beyond ASCII, the prefix included: ä, and ß as SS.
      {{{"\xc3\x84_TEXT", "upper"}}, "\xc3\xa4", "upper"},
      {{{"\xc3\xa4_TEXT", "ASCII alone"}}, "\xc3\xa4", "file"},
      {{{"STRASSE_TEXT", "upper"}},
       "stra\xc3\x9f"
       "e",
       "upper"},
  };
  for (const auto& c : cases) {
    // Held until the end of the iteration, so the variables are there during Pass and gone before
    // the next row.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    Sample s;
    // A value in place beforehand shows that a field without a matching variable is left alone.
    s.Text = "file";
    ASSERT_TRUE(Pass(s, {c.prefix}).has_value());
    EXPECT_EQ(s.Text, c.want) << c.env.front().first;
  }
}

TEST(FieldPassTest, ValuesAreYamlForEveryKind) {
  ScopedEnv e1("_COUNT", "42");
  ScopedEnv e2("_FLAG", "yes");
  ScopedEnv e3("_OPT", "8080");
  ScopedEnv e4("_WHEN", "2017-09-14T10:21:33+09:00");
  ScopedEnv e5("_LIST", "[a, b]");
  ScopedEnv e6("_MAP", "{k: v}");
  ScopedEnv e7("_NESTED", "{name: whole}");
  ScopedEnv e9("_ANY", "{n: 1, s: x}");
  ScopedEnv e10("_RATIO", "0.5");
  Sample s;
  s.List = {"old1", "old2", "old3"};
  s.Map = {{"keep", "1"}};
  s.Nested.Tags = {"file"};
  s.Nested.Name = "file";
  ASSERT_TRUE(Pass(s).has_value());
  EXPECT_EQ(s.Count, 42);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Opt.value(), "8080");  // text takes the scalar as written
  EXPECT_EQ(commons::FormatRFC3339(s.When.value()), "2017-09-14T10:21:33+09:00");
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "b"}));  // replaced whole
  // Maps are merged with what the record already holds, unlike the list above.
  EXPECT_EQ(s.Map, (std::map<std::string, std::string>{{"keep", "1"}, {"k", "v"}}));
  EXPECT_EQ(s.Nested.Name, "whole");
  EXPECT_EQ(s.Nested.Tags, std::vector<std::string>{"file"});  // not named: kept
  // as_int64 throws for any other kind, so this also proves that 1 was kept as a number and not as
  // text.
  EXPECT_EQ(s.Any.at("n").as_int64(), 1);
  EXPECT_EQ(s.Ratio, 0.5);
}

TEST(FieldPassTest, AbsentReferenceIsNotWalked) {
  ScopedEnv inner("_REF_NAME", "inner");
  Sample s;
  ASSERT_TRUE(Pass(s).has_value());
  // A variable for a field inside Ref does not create the record.
  EXPECT_FALSE(s.Ref.has_value());

  s.Ref.emplace();
  ASSERT_TRUE(Pass(s).has_value());
  EXPECT_EQ(s.Ref->Name, "inner");

  // The reference itself may be set by its own variable first.
  ScopedEnv whole("_Ref", "{tags: [x]}");
  Sample t;
  ASSERT_TRUE(Pass(t).has_value());
  ASSERT_TRUE(t.Ref.has_value());
  // Both variables take effect: _Ref creates the record with its tags, then the walk enters it and
  // finds _REF_NAME.
  EXPECT_EQ(t.Ref->Name, "inner");
  EXPECT_EQ(t.Ref->Tags, std::vector<std::string>{"x"});
}

TEST(FieldPassTest, ListOfRecordsUsesIndexNames) {
  ScopedEnv e0("_Servers_0_Host", "exact0");
  ScopedEnv e0u("_SERVERS_0_HOST", "upper0");
  ScopedEnv e1("_SERVERS_1_PORT", "99");
  // Index 2 lies beyond the two entries. Variables fill existing entries but do not make the list
  // longer.
  ScopedEnv e2("_SERVERS_2_HOST", "nobody");
  Sample s;
  s.Servers.resize(2);
  ASSERT_TRUE(Pass(s).has_value());
  EXPECT_EQ(s.Servers[0].Host, "exact0");
  EXPECT_EQ(s.Servers[1].Port, 99);
  EXPECT_EQ(s.Servers.size(), 2u);
}

TEST(FieldPassTest, NullEmptiesAndDefaultThenApplies) {
  ScopedEnv text("_TEXT", "null");
  ScopedEnv port("_PORT", "~");
  Sample s;
  s.Text = "file";
  ASSERT_TRUE(Pass(s).has_value());
  // Null clears the value from the file, and Text has no default to replace it.
  EXPECT_EQ(s.Text, "");

  Annotated a;
  a.Port = "1";
  ASSERT_TRUE(Pass(a).has_value());
  // The ~ is also a YAML null. It clears the "1", and the default then applies because the field
  // is empty.
  EXPECT_EQ(a.Port, "8080");
}

TEST(FieldPassTest, WrongShapeStopsTheWalk) {
  // The last value is broken YAML; the others parse but do not fit the kind of their field.
  const std::pair<const char*, const char*> cases[] = {
      {"_COUNT", "abc"}, {"_TEXT", "{a: b}"}, {"_LIST", "{a: b}"},
      {"_WHEN", "soon"}, {"_FLAG", "[1]"},    {"_COUNT", "[unclosed"},
  };
  for (const auto& [name, value] : cases) {
    ScopedEnv bad(name, value);
    // Nested is described after all the fields that fail here, so this variable is reached only if
    // the walk goes on.
    ScopedEnv later("_Nested_Name", "later");
    Sample s;
    auto st = Pass(s);
    ASSERT_FALSE(st.has_value()) << name << "=" << value;
    EXPECT_FALSE(st.error().message().empty());
    EXPECT_EQ(s.Nested.Name, "") << "fields after the failure stay untouched";
  }
}

TEST(FieldPassTest, AliasBombInAValueFailsLikeAnyBadValue) {
  // The first list has 9 items, and each of the eight that follow names the one before it 9 times.
  // Expanded, the last one alone would hold 9 to the power of 9 items, about 387 million, from a
  // few hundred characters.
  std::string bomb = "{a: &a [x, x, x, x, x, x, x, x, x]";
  for (char level = 'b'; level <= 'i'; ++level) {
    bomb += std::string(", ") + level + ": &" + level + " [";
    // For level b this adds *a nine times, separated by commas.
    for (int i = 0; i < 9; ++i) bomb += std::string(i ? ", *" : "*") + char(level - 1);
    bomb += "]";
  }
  ScopedEnv bad("_MAP", bomb + "}");
  Sample s;
  const auto start = std::chrono::steady_clock::now();
  auto st = Pass(s);
  // Refusing must be quick; a limit checked only after full expansion would not meet this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "yaml: document too large once its aliases are expanded");
}

TEST(FieldPassTest, AnnotationsEnvDefaultEmbedded) {
  ScopedEnv token_derived("_TOKEN", "derived");
  ScopedEnv token("MY_TOKEN", "annotated");
  ScopedEnv anon("_Zone", "anonymous");
  ScopedEnv named("_Other_Zone", "named");
  ScopedEnv group("WHOLE_GROUP", "{name: whole}");
  ScopedEnv group_derived("_GROUP", "{name: derived}");
  ScopedEnv group_tags("_Group_Tags", "[inner]");
  Annotated a;
  ASSERT_TRUE(Pass(a).has_value());
  EXPECT_EQ(a.Port, "8080");
  // Both variables are set, and the name given with Env wins over the derived _TOKEN.
  EXPECT_EQ(a.Token, "annotated");
  EXPECT_EQ(a.Tags, (std::vector<std::string>{"a", "b"}));
  // An anonymous embedded record adds no part to the name, so its Zone is read from _Zone. The
  // other one keeps its part and reads _Other_Zone.
  EXPECT_EQ(a.Embedded.Zone, "anonymous");
  EXPECT_EQ(a.Plain.Zone, "named");
  EXPECT_EQ(a.Group.Name, "whole");
  // Inside an annotated field the field's own name is still the prefix part.
  EXPECT_EQ(a.Group.Tags, std::vector<std::string>{"inner"});

  Annotated from_file;
  from_file.Port = "1";
  from_file.Tags = {"file"};
  ASSERT_TRUE(Pass(from_file).has_value());
  // Defaults fill empty fields only, so values from a file stay.
  EXPECT_EQ(from_file.Port, "1");
  EXPECT_EQ(from_file.Tags, std::vector<std::string>{"file"});
}

TEST(FieldPassTest, RequiredFields) {
  Needs n;
  auto st = Pass(n);
  ASSERT_FALSE(st.has_value());
  // Key comes first in the description and is empty, so the walk ends there, with the field name
  // in the message and not the key.
  EXPECT_EQ(st.error().message(), "Field[Key] is required");

  ScopedEnv key("_KEY", "k");
  Needs m;
  ASSERT_TRUE(Pass(m).has_value());  // "True" is not "true"; Both has a default
  EXPECT_EQ(m.Key, "k");
  EXPECT_EQ(m.Soft, "");
  // A default satisfies the requirement, so Both is no error although no variable sets it.
  EXPECT_EQ(m.Both, "d");
}

TEST(FieldPassTest, HiddenFieldsAreSkipped) {
  // Both spellings are set, so the field stays empty because it is hidden and not because a name
  // failed to match.
  ScopedEnv h("_hidden", "x");
  ScopedEnv hu("_HIDDEN", "x");
  Sample s;
  ASSERT_TRUE(Pass(s).has_value());
  EXPECT_EQ(s.hidden, "");
}

TEST(FieldPassTest, TargetMustBeARecord) {
  std::string not_a_record;
  auto st = Pass(not_a_record);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid config, should be struct");
}

TEST(FieldPassTest, PrefixForStruct) {
  FieldInfo plain = Field("Other", &Annotated::Plain, "other").Embedded();
  FieldInfo anon = Field("Base", &Annotated::Embedded, "base").Embedded().Anonymous();
  // The document key "s" differs from the name on purpose: the part added is Group, from the name.
  // Anonymous has no effect without Embedded.
  FieldInfo not_embedded = Field("Group", &Annotated::Group, "s").Anonymous();
  const std::vector<std::string> p{"app"};
  EXPECT_EQ(getPrefixForStruct(p, plain), (std::vector<std::string>{"app", "Other"}));
  EXPECT_EQ(getPrefixForStruct(p, anon), p);
  EXPECT_EQ(getPrefixForStruct(p, not_embedded), (std::vector<std::string>{"app", "Group"}));
}

}  // namespace
}  // namespace shared::config
