// The admission records' JSON: the writer and the substitute server's reader
// both follow the table of keys, values are HTML-safe, and the nested
// description is escaped twice.
#include "central/api/module/module.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "commons/base64.h"
#include "registration.h"  // central-sim's check of a registration

namespace central::api::module {
namespace {

namespace json = boost::json;

// The type of the member that `key` names.
template <class Record, class Value>
Value MemberType(const Key<Record, Value>&);

// Gives every member below `value` a value of its own, in the table's order.
template <class Value>
void Fill(Value& value, int& n) {
  if constexpr (Described<Value>) {
    ForEachKey<Value>([&](const auto& key) { Fill(value.*key.member, n); });
  } else if constexpr (std::is_same_v<Value, std::string>) {
    value = "<" + std::to_string(n++) + "&>";
  } else if constexpr (std::is_same_v<Value, uint64_t>) {
    value = 18446744073709551000u + static_cast<uint64_t>(n++);
  } else {
    static_assert(std::is_same_v<Value, commons::Time>);
    value = commons::Time{1704164645 + n++, 0, 0};
  }
}

// `written` holds exactly the table's keys for `Value`, in order, each with
// its member's value.
template <class Value>
void ExpectWritten(const json::value& written, const Value& value, const std::string& path) {
  if constexpr (Described<Value>) {
    ASSERT_TRUE(written.is_object()) << path;
    const json::object& object = written.get_object();
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    std::vector<std::string> table;
    ForEachKey<Value>([&](const auto& key) {
      table.emplace_back(key.name);
      if (const json::value* member = object.if_contains(key.name)) {
        ExpectWritten(*member, value.*key.member, path + "." + std::string(key.name));
      }
    });
    EXPECT_EQ(keys, table) << path;
  } else if constexpr (std::is_same_v<Value, std::string>) {
    ASSERT_TRUE(written.is_string()) << path;
    EXPECT_EQ(written.get_string(), value) << path;
  } else if constexpr (std::is_same_v<Value, uint64_t>) {
    ASSERT_TRUE(written.is_uint64() || written.is_int64()) << path;
    EXPECT_EQ(written.to_number<uint64_t>(), value) << path;
  } else {
    ASSERT_TRUE(written.is_string()) << path;
    EXPECT_EQ(written.get_string(), commons::FormatRFC3339(value)) << path;
  }
}

template <class Record>
void ExpectWrittenByTheTable(const Record& record) {
  const std::string text = ToJSON(record);
  boost::system::error_code ec;
  const json::value written = json::parse(text, ec);
  ASSERT_FALSE(ec) << text;
  ExpectWritten(written, record, "");
}

using Check = std::function<void(const std::string& path, const json::object& without)>;

// Calls `check` once for every member the table names at or below `object`,
// with the dotted path of the member and `object` lacking just that member.
template <Described Record>
void ForEachDropped(const json::object& object, const std::string& path, const Check& check) {
  ForEachKey<Record>([&](const auto& key) {
    const std::string name(key.name);
    json::object without = object;
    without.erase(name);
    check(path + name, without);
    using Value = decltype(MemberType(key));
    if constexpr (Described<Value>) {
      ForEachDropped<Value>(object.at(name).as_object(), path + name + ".",
                            [&](const std::string& inner_path, const json::object& inner) {
                              json::object outer = object;
                              outer[name] = inner;
                              check(inner_path, outer);
                            });
    }
  });
}

TEST(RegistrationKeysTest, WriterAndCentralSimFollowTheTable) {
  // Fresh records write every key, and filled ones each value under its key.
  ExpectWrittenByTheTable(NoAuthProbe{});
  ExpectWrittenByTheTable(NoAuthProbeDescription{});
  int n = 0;
  NoAuthProbeDescription description;
  Fill(description, n);
  NoAuthProbe probe;
  Fill(probe, n);
  ExpectWrittenByTheTable(description);
  ExpectWrittenByTheTable(probe);

  // The substitute server reads every key of the table back into its member.
  probe.Description = ToJSON(description);
  const std::string payload = ToJSON(probe);
  const auto read = central_sim::DecodeRegistration(commons::Base64Encode(payload));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->missing, std::vector<std::string>{});
  EXPECT_EQ(ToJSON(read->description), probe.Description);
  ForEachKey<NoAuthProbe>([&](const auto& key) {
    if constexpr (std::is_same_v<decltype(MemberType(key)), std::string>) {
      EXPECT_EQ(read->record.*key.member, probe.*key.member) << key.name;
    }
  });

  // ... and misses each one that is left out, by its own path.
  const auto missing_of = [](const json::object& top) {
    auto registration =
        central_sim::DecodeRegistration(commons::Base64Encode(json::serialize(top)));
    return registration ? registration->missing : std::vector<std::string>{"error"};
  };
  const json::object top = json::parse(payload).as_object();
  std::vector<std::string> dropped;
  ForEachDropped<NoAuthProbe>(top, "", [&](const std::string& path, const json::object& without) {
    dropped.push_back(path);
    EXPECT_EQ(missing_of(without), std::vector<std::string>{path});
  });
  const json::object inner = json::parse(probe.Description).as_object();
  ForEachDropped<NoAuthProbeDescription>(
      inner, "description.", [&](const std::string& path, const json::object& without) {
        dropped.push_back(path);
        json::object outer = top;
        outer["description"] = json::serialize(without);
        EXPECT_EQ(missing_of(outer), std::vector<std::string>{path});
      });
  // Every key of the four records was tried, the nested ones too.
  size_t keys = 0;
  const auto count = [&](const auto&) { ++keys; };
  ForEachKey<NoAuthProbe>(count);
  ForEachKey<NoAuthProbeDescription>(count);
  ForEachKey<NoAuthProbeDescriptionHost>(count);
  ForEachKey<NoAuthProbeDescriptionNetwork>(count);
  EXPECT_EQ(dropped.size(), keys);
}

TEST(ModuleJsonTest, NestedDescriptionIsEscapedTwiceAndHtmlSafe) {
  NoAuthProbeDescription d;
  d.Host.Name = "<a&b>\"\\\n\xff";
  const std::string inner = ToJSON(d);
  EXPECT_NE(inner.find(R"("name":"\u003ca\u0026b\u003e\"\\\n\ufffd")"), std::string::npos) << inner;

  NoAuthProbe p;
  p.ID = 18446744073709551615u;
  p.Description = R"({"k":"<v>"})";
  p.TempProbeKey = "t\u2028";
  p.CreateDate = commons::Time{1704164645, 500000000, 3600};
  p.APIKey = "key&";
  EXPECT_EQ(
      ToJSON(p),
      R"({"id":18446744073709551615,"description":"{\"k\":\"\u003cv\u003e\"}",)"
      R"("tempProbeKey":"t\u2028","createDate":"2024-01-02T04:04:05.5+01:00","apiKey":"key\u0026"})");
}

}  // namespace
}  // namespace central::api::module
