// The configurator: a directory and an environment prefix; loading reads the
// candidate files in order, then runs the field pass.
#include "shared/config/config.h"

#include <cstdlib>
#include <iterator>

#include "commons/path.h"

namespace shared::config {
namespace {

// The implementation of Configurator: a directory (absolute and cleaned, or
// empty) and an environment prefix (or empty). Named like its namespace on
// purpose: config is the system's own name for it.
class config final : public Configurator {
 public:
  using Configurator::Load;
  using Configurator::LoadReader;

  commons::Status Load(Target target, const std::vector<std::string>& files) override {
    for (const std::string& file : getConfigFiles(configPath_, files)) {
      if (auto st = unmarshalFile(target, file); !st) return st;
    }
    return unmarshalTags(target, {getENVPrefix(envPrefix_)});
  }

  commons::Status LoadReader(Target target, std::string_view ext, std::istream& in) override {
    // A read error ends the reading; what came before it is still decoded.
    // The buffer is read directly so that bytes taken before a failing
    // refill are not lost with it.
    std::string data;
    std::streambuf* buf = in.rdbuf();
    try {
      while (buf != nullptr) {
        const std::streamsize ready = buf->in_avail();
        if (ready > 0) {
          const size_t at = data.size();
          data.resize(at + static_cast<size_t>(ready));
          data.resize(at + static_cast<size_t>(buf->sgetn(data.data() + at, ready)));
          continue;
        }
        if (ready < 0) break;
        const auto c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) break;
        data.push_back(std::char_traits<char>::to_char_type(c));
      }
    } catch (...) {
      // The read error itself is not reported.
    }
    return unmarshalData(target, ext, data);
  }

  commons::Status SetConfigPath(std::string_view in) override {
    if (in.empty()) return {};
    auto path = ABSPathify(in);
    if (!path) return std::unexpected(path.error());
    configPath_ = std::move(*path);
    return {};
  }

  void SetEnvPrefix(std::string_view in) override {
    if (!in.empty()) envPrefix_ = std::string(in);
  }

 private:
  std::string configPath_;
  std::string envPrefix_;
};

}  // namespace

std::unique_ptr<Configurator> New() { return std::make_unique<config>(); }

Configurator& DefaultConfigurator() {
  static config instance;
  return instance;
}

commons::Status Load(Target target, const std::vector<std::string>& files) {
  return DefaultConfigurator().Load(target, files);
}

commons::Status Save(Target target, std::string_view file, bool overWrite, const SaveSteps& steps) {
  auto path = ABSPathify(file);
  if (!path) return std::unexpected(path.error());
  return marshalFile(target, *path, overWrite, steps);
}

std::vector<std::string> getConfigFiles(std::string_view config_path,
                                        const std::vector<std::string>& files) {
  std::vector<std::string> out;
  const auto keep = [&out](std::string_view name) {
    auto path = ABSPathify(name);
    if (path && Exists(*path)) out.push_back(std::move(*path));
  };
  for (const std::string& name : files) keep(name);
  for (const std::string& name : files) keep(commons::JoinPath(config_path, name));
  return out;
}

std::string getENVPrefix(std::string_view env_prefix) {
  if (!env_prefix.empty()) return std::string(env_prefix);
  const char* env = std::getenv("CONFIG_ENV_PREFIX");
  return env ? std::string(env) : std::string();
}

}  // namespace shared::config
