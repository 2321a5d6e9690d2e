// The admission records' JSON, written by hand from the table of keys through
// the one string writer, so the bytes the server receives never depend on a
// library's choices.
#include "central/api/module/module.h"

#include "commons/json_writer.h"

namespace central::api::module {
namespace {

using commons::json::AppendString;

void AppendValue(std::string& out, uint64_t value) { out += std::to_string(value); }
void AppendValue(std::string& out, const std::string& value) { AppendString(out, value); }
void AppendValue(std::string& out, const commons::Time& value) {
  AppendString(out, commons::FormatRFC3339(value));
}

// The member's key and colon, after a comma unless it comes first. Out of
// line, so that each record's writer is a row of calls.
[[gnu::noinline]] void AppendKey(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  AppendString(out, key);
  out += ':';
}

template <Described Record>
void AppendValue(std::string& out, const Record& record) {
  out += '{';
  bool first = true;
  ForEachKey<Record>([&](const auto& key) {
    AppendKey(out, key.name, first);
    first = false;
    AppendValue(out, record.*key.member);
  });
  out += '}';
}

}  // namespace

void AppendJSON(std::string& out, const NoAuthProbeDescriptionHost& host) {
  AppendValue(out, host);
}

void AppendJSON(std::string& out, const NoAuthProbeDescriptionNetwork& network) {
  AppendValue(out, network);
}

void AppendJSON(std::string& out, const NoAuthProbeDescription& description) {
  AppendValue(out, description);
}

void AppendJSON(std::string& out, const NoAuthProbe& probe) { AppendValue(out, probe); }

}  // namespace central::api::module
