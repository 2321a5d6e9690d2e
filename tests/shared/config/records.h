// Small records that exercise every field kind the library supports.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commons/time.h"
#include "shared/config/describe.h"

namespace fixture {

// Provides the record types that the configuration tests decode into, with the descriptions the
// library uses to reach their members. Sample holds plain, optional, list and map members and
// nests Inner and Server, so one record covers the walk into nested, absent and listed records.
// Each Describe specialisation ties a member to a field name, a document key and its options.
struct Server {
  std::string Host;
  int32_t Port = 0;
};

struct Inner {
  std::string Name;
  std::vector<std::string> Tags;
};

struct Sample {
  std::string Text;
  int64_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  std::optional<std::string> Opt;
  std::optional<commons::Time> When;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  std::map<std::string, boost::json::value> Any;
  Inner Nested;
  // Optional, so a test can tell an absent record from an empty one; the field pass does not enter
  // it while it is absent.
  std::optional<Inner> Ref;
  std::vector<Server> Servers;
  // Described below but marked Hidden, so neither documents nor variables fill it.
  std::string hidden;
};

}  // namespace fixture

template <>
struct shared::config::Describe<fixture::Server> {
  static std::vector<FieldInfo> Fields() {
    return {Field("Host", &fixture::Server::Host, "host"),
            Field("Port", &fixture::Server::Port, "port")};
  }
};

template <>
struct shared::config::Describe<fixture::Inner> {
  static std::vector<FieldInfo> Fields() {
    // The first name builds variable names and field paths, the last one is the document key:
    // _Nested_Name in the environment, nested.name in a file.
    return {Field("Name", &fixture::Inner::Name, "name"),
            Field("Tags", &fixture::Inner::Tags, "tags")};
  }
};

template <>
struct shared::config::Describe<fixture::Sample> {
  static std::vector<FieldInfo> Fields() {
    using fixture::Sample;
    // The order counts: the field pass goes through the list from top to bottom, and a test
    // expects Nested to come after the fields it makes fail.
    return {
        Field("Text", &Sample::Text, "text"),
        Field("Count", &Sample::Count, "count"),
        Field("Flag", &Sample::Flag, "flag"),
        Field("Ratio", &Sample::Ratio, "ratio").OmitEmpty(),
        Field("Opt", &Sample::Opt, "opt").OmitEmpty(),
        Field("When", &Sample::When, "when").OmitEmpty(),
        Field("List", &Sample::List, "list"),
        Field("Map", &Sample::Map, "map"),
        Field("Any", &Sample::Any, "any").OmitEmpty(),
        Field("Nested", &Sample::Nested, "nested"),
        Field("Ref", &Sample::Ref, "ref").OmitEmpty(),
        Field("Servers", &Sample::Servers, "servers").OmitEmpty(),
        Field("hidden", &Sample::hidden, "hidden").Hidden(),
    };
  }
};
