// The admission records' JSON, written by hand in field order through the one
// string writer, so the bytes the server receives never depend on a library's
// choices.
#include "central/api/module/module.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "commons/json_writer.h"

namespace central::api::module {
namespace {

using commons::json::AppendString;

void AppendTextObject(
    std::string& out,
    std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    AppendString(out, *value);
  }
  out += '}';
}

}  // namespace

void AppendJSON(std::string& out, const NoAuthProbeDescriptionHost& host) {
  AppendTextObject(out, {{"name", &host.Name},
                         {"os", &host.OS},
                         {"paltform", &host.Platform},
                         {"platformFamily", &host.PlatformFamily},
                         {"platformVersion", &host.PlatformVersion},
                         {"kernelVersion", &host.KernelVersion},
                         {"hostID", &host.HostID}});
}

void AppendJSON(std::string& out, const NoAuthProbeDescriptionNetwork& network) {
  AppendTextObject(out, {{"name", &network.Name},
                         {"address", &network.Address},
                         {"gateway", &network.Gateway},
                         {"macAddress", &network.MacAddress}});
}

void AppendJSON(std::string& out, const NoAuthProbeDescription& description) {
  out += "{\"host\":";
  AppendJSON(out, description.Host);
  out += ",\"network\":";
  AppendJSON(out, description.Network);
  out += '}';
}

void AppendJSON(std::string& out, const NoAuthProbe& probe) {
  out += "{\"id\":";
  out += std::to_string(probe.ID);
  out += ",\"description\":";
  AppendString(out, probe.Description);
  out += ",\"tempProbeKey\":";
  AppendString(out, probe.TempProbeKey);
  out += ",\"createDate\":";
  AppendString(out, commons::FormatRFC3339(probe.CreateDate));
  out += ",\"apiKey\":";
  AppendString(out, probe.APIKey);
  out += '}';
}

}  // namespace central::api::module
