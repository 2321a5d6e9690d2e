// Positions and unknown keys of documents: where decoding fails and which
// keys no field takes, checked against the decoding's own verdict.
#include "shared/config/positions.h"

#include <gtest/gtest.h>

#include "records.h"
#include "shared/config/util.h"

namespace shared::config {
namespace {

// Compares what InspectData reports about a document with tables of expected keys and failure
// places. Keys copies the reported keys into Seen values, which can be compared and printed as
// whole lists. InspectData also decodes into the record it is given, so the tests look at the
// record and the verdict too, and hold the verdict against a separate unmarshalData run.
// PositionAt is checked on its own for turning a byte offset into a line and column.
struct Seen {
  std::string path, field;
  size_t line, column;
  bool known;
};

// Keeps the order of the inspection, which the expected lists rely on. The known_keys of an entry
// are not copied and are checked separately.
std::vector<Seen> Keys(const Inspection& in) {
  std::vector<Seen> out;
  for (const DocumentKey& k : in.keys) {
    out.push_back({k.path, k.field, k.at.line, k.at.column, k.known});
  }
  return out;
}

bool operator==(const Seen& a, const Seen& b) {
  return a.path == b.path && a.field == b.field && a.line == b.line && a.column == b.column &&
         a.known == b.known;
}
// An unknown key prints as nested.nmae()@3:27 unknown, so a failed comparison can be read
// directly.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.path << "(" << s.field << ")@" << s.line << ":" << s.column
      << (s.known ? "" : " unknown");
}

TEST(InspectTest, KeysOfNestedOptionalAndListedRecordsWithTheirPlaces) {
  fixture::Sample s;
  const std::string doc =
      "{\n"
      "  \"TEXT\": \"a\",\n"
      "  \"nested\": {\"name\": \"n\", \"nmae\": 1},\n"
      "  \"map\": {\"free\": \"x\"},\n"
      "  \"ref\": {\"tags\": [\"t\"], \"\\u0078\": true},\n"
      "  \"servers\": [{\"host\": \"h\"}, {\"prot\": null}],\n"
      "  \"hidden\": \"no\"\n"
      "}";
  const Inspection in = InspectData(MakeTarget(s), ".json", doc);
  // Unknown keys alone do not make decoding fail; they are only marked in the list.
  ASSERT_TRUE(in.decoded);
  EXPECT_FALSE(in.error_at);
  const std::vector<Seen> want = {
      {"TEXT", "Text", 2, 3, true},  // letter case aside, as the reader matches
      {"nested", "Nested", 3, 3, true},
      {"nested.name", "Nested.Name", 3, 14, true},
      {"nested.nmae", "", 3, 27, false},
      {"map", "Map", 4, 3, true},  // its entries are values, not keys
      {"ref", "Ref", 5, 3, true},
      {"ref.tags", "Ref.Tags", 5, 11, true},
      {"ref.x", "", 5, 26, false},  // an escaped key, placed at its quote
      {"servers", "Servers", 6, 3, true},
      {"servers[0].host", "Servers[0].Host", 6, 16, true},
      {"servers[1].prot", "", 6, 31, false},
      {"hidden", "", 7, 3, false},  // hidden fields take no key
  };
  EXPECT_EQ(Keys(in), want);
  EXPECT_EQ(s.Text, "a");
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_EQ(s.Servers[0].Host, "h");
  // Entry 3 is the misspelt nested.nmae. Its known_keys are the keys that the enclosing Inner
  // record takes, not those of Sample.
  EXPECT_EQ(in.keys[3].known_keys, (std::vector<std::string>{"name", "tags"}));
}

TEST(InspectTest, FailuresArePlacedWhereTheReaderOrTheFailingKeySays) {
  struct Case {
    // A std::string with an explicit length can hold the zero byte of the binary case, which would
    // end a plain literal.
    std::string name, ext, doc;
    size_t line, column;
  };
  const Case cases[] = {
      {"missing comma", ".json", "{\n  \"text\": \"a\"\n  \"count\": 1\n}", 3, 3},
      {"broken UTF-8", ".json", "{\"text\": \"ok\xff\"}", 1, 13},
      {"binary", ".json", std::string("\x00\x01\x02", 3), 1, 1},
      {"extra data", ".json", "{}\n{}", 2, 1},
      {"not a record", ".json", "  [1]", 1, 3},
      {"wrong type, nested", ".json", "{\"text\": \"a\",\n \"nested\": {\"name\": 5}}", 2, 13},
      // A list is decoded whole, so its key is the place.
      {"wrong type, listed record", ".json", "{\"servers\": [{}, {\"port\": \"x\"}]}", 1, 2},
      {"own parser's error", ".json", "{\"when\": \"yesterday\"}", 1, 2},
      {"yaml", ".yaml", "text: a\nlist: [1, 2\n", 3, 1},
      {"toml", ".toml", "text = \"a\"\ncount = = 2\n", 2, 9},
  };
  for (const Case& c : cases) {
    fixture::Sample s;
    const Inspection in = InspectData(MakeTarget(s), c.ext, c.doc);
    // A fresh record keeps the second decoding independent of what the first one left behind.
    fixture::Sample plain;
    // The verdict is the decoding's own, message and all.
    const auto verdict = unmarshalData(MakeTarget(plain), c.ext, c.doc);
    ASSERT_FALSE(verdict) << c.name;
    ASSERT_FALSE(in.decoded) << c.name;
    EXPECT_EQ(in.decoded.error().message(), verdict.error().message()) << c.name;
    ASSERT_TRUE(in.error_at) << c.name;
    EXPECT_EQ(in.error_at->line, c.line) << c.name << ": " << verdict.error().message();
    EXPECT_EQ(in.error_at->column, c.column) << c.name << ": " << verdict.error().message();
  }
}

TEST(InspectTest, ColumnsCountCharacters) {
  EXPECT_EQ(PositionAt("ab\ncd", 4).line, 2u);
  EXPECT_EQ(PositionAt("ab\ncd", 4).column, 2u);
  // Each é takes two bytes, so byte offset 6 is the fifth character; counting bytes would give
  // column 7.
  EXPECT_EQ(PositionAt("\"\xc3\xa9\xc3\xa9\" x", 6).column, 5u);
}

}  // namespace
}  // namespace shared::config
