// Environment variables changed for the life of an object and put back as
// they were when it ends.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Sets (or, with nullopt, unsets) variables; the destructor restores each
// one to what it was before the first change this object made. The
// environment is the process's: use it from the test's thread while no
// other thread reads it. Not copyable.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
