// probectl's command line: a word in first place, then single-dash flags in
// the agent's style (-config-dir DIR, -config-dir=DIR, --json, -json=false).
#pragma once

#include <string>
#include <vector>

#include "commons/error.h"

namespace probectl {

struct Options {
  std::string word;  // "check", "state", "undeny", "version", "help"
  std::string config_dir = ".";
  bool dial = false;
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
