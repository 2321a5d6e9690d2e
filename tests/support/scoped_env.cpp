// Scoped environment changes for tests: the first value seen for each name
// is kept and written back at the end.
#include "scoped_env.h"

#include <stdlib.h>

#include <utility>

namespace testsupport {
namespace {

void Apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) {
  Set(name, std::move(value));
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, old] : saved_) Apply(name, old);
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  if (!saved_.contains(name)) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  Apply(name, value);
}

}  // namespace testsupport
