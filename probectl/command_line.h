// probectl's command line: a word in first place, then single-dash flags in
// the agent's style (-config-dir DIR, -config-dir=DIR, --json, -json=false).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"

namespace probectl {

struct Options {
  std::string word;  // "check", "state", "undeny", "reset", "version", "help"
  std::string config_dir = ".";
  std::optional<std::string> user;  // check --user: the agent's user, by name or uid
  bool dial = false;
  std::chrono::nanoseconds dial_limit = std::chrono::seconds(10);  // check --dial-limit
  bool json = false;
  bool force = false;
  bool help = false;       // -h, -help, --help, or the word help
  std::string help_topic;  // the word that help is asked for; empty for all
};

// The words, in the order the usage lists them.
const std::vector<std::string>& Words();

// Parses `args` without the program's name. A usage error is returned with
// its one-line text ("flag provided but not defined: -x", ...); Options.word
// is then unknown to the caller.
commons::Result<Options> ParseCommandLine(const std::vector<std::string>& args);

// The usage of one word, or of all of them for an empty `word`.
std::string Usage(const std::string& word);

}  // namespace probectl
