// Runs the built probectl as a child process in a chosen working directory,
// with an environment that the machine's own agents and settings cannot
// reach: an empty process table and no configuration variables.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace probectl_test {

struct Ran {
  int status = -1;
  std::string out, err;
};

// `env` adds to (or replaces in) the quiet environment; HOST_PROC defaults to
// an empty directory.
inline Ran RunProbectl(const std::vector<std::string>& args, const std::string& cwd,
                       std::map<std::string, std::string> env = {}) {
  static testsupport::TempDir empty_proc;
  env.try_emplace("HOST_PROC", empty_proc.path());
  env.try_emplace("TZ", "UTC");
  testsupport::ChildOptions options;
  options.cwd = cwd;
  options.env = env;
  for (const char* name :
       {"CONFIG_ENV_PREFIX", "SSL_CERT_FILE", "SSL_CERT_DIR", "_CENTRAL_URL", "_Central_URL",
        "_DOMAIN_APIKEY", "_TEMPKEY", "_DENYDATE", "_ID", "_ENCODING", "_LEVEL"}) {
    if (!env.contains(name)) options.unset_env.push_back(name);
  }
  std::vector<std::string> argv = {PROBECTL};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Child child(argv, options);
  Ran ran;
  if (auto st = child.Wait(std::chrono::seconds(30)))
    ran.status = testsupport::Child::ExitCode(*st);
  ran.out = child.Output();
  ran.err = child.Error();
  return ran;
}

// `text` with every "{dir}" replaced by `dir`.
inline std::string Fill(std::string text, const std::string& dir) {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
    text.replace(at, 5, dir);
    at += dir.size();
  }
  return text;
}

}  // namespace probectl_test
