// The shared configuration library: fills a record from configuration files
// (decoded by extension, later files overriding earlier ones field by field)
// and the environment, and writes a record back to a file.
//
//   struct Server { std::string Host; int Port = 0; };
//   template <> struct shared::config::Describe<Server> {
//     static std::vector<FieldInfo> Fields() {
//       return {Field("Host", &Server::Host, "host"),
//               Field("Port", &Server::Port, "port").Default("8080")};
//     }
//   };
//   Server s;
//   auto st = shared::config::Load(s, {"server.json"});   // then _Host, _HOST, ...
//   st = shared::config::Save(s, "/etc/app/server.json", true);
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "shared/config/describe.h"
#include "shared/config/util.h"

namespace shared::config {

class Configurator {
 public:
  virtual ~Configurator() = default;

  // Reads the candidate files of `files` into the target, then runs the
  // field pass with the effective environment prefix.
  virtual commons::Status Load(Target target, const std::vector<std::string>& files) = 0;
  // Reads `in` to its end and decodes it by `ext` (".json", ...). No field pass.
  virtual commons::Status LoadReader(Target target, std::string_view ext, std::istream& in) = 0;
  // Empty changes nothing; a path that cannot be resolved keeps the old one.
  virtual commons::Status SetConfigPath(std::string_view in) = 0;
  // Empty changes nothing.
  virtual void SetEnvPrefix(std::string_view in) = 0;

  template <class V>
  commons::Status Load(V& target, const std::vector<std::string>& files) {
    return Load(MakeTarget(target), files);
  }
  template <class V>
  commons::Status LoadReader(V& target, std::string_view ext, std::istream& in) {
    return LoadReader(MakeTarget(target), ext, in);
  }
};

// A fresh configurator with neither directory nor prefix.
std::unique_ptr<Configurator> New();

// The process-wide configurator, with neither directory nor prefix.
Configurator& DefaultConfigurator();

commons::Status Load(Target target, const std::vector<std::string>& files);
template <class V>
commons::Status Load(V& target, const std::vector<std::string>& files) {
  return Load(MakeTarget(target), files);
}

// Resolves `file` with ABSPathify and writes the target there in the format
// its extension names. `steps` run around the replacement's rename (see
// commons::ReplaceSteps), for a caller that orders one document after
// another.
commons::Status Save(Target target, std::string_view file, bool overWrite,
                     const SaveSteps& steps = {});
template <class V>
commons::Status Save(const V& target, std::string_view file, bool overWrite,
                     const SaveSteps& steps = {}) {
  return Save(MakeTarget(target), file, overWrite, steps);
}

// Each name resolved itself, then joined to `config_path`; the regular files
// among them, in that order, duplicates included.
std::vector<std::string> getConfigFiles(std::string_view config_path,
                                        const std::vector<std::string>& files);

// `env_prefix` when set, else CONFIG_ENV_PREFIX, else empty.
std::string getENVPrefix(std::string_view env_prefix);

}  // namespace shared::config
