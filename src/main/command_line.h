// The command line: an optional service command word in first place, then
// single-dash options. Parsing stops at the first argument that is not an
// option; "--" ends it and is dropped.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace main_unit {

struct CommandLine {
  std::string daemonCommand;  // empty unless the first argument is a command word
  std::string configDir = ".";
};

// True for "install", "remove", "start", "stop" and "status", exactly.
bool IsCommandWord(const std::string& word);

// Writes the usage text: its first two lines to `out`, the option listing to
// `err`. `program` is the zeroth argument as invoked.
void PrintUsage(const std::string& program, std::FILE* out, std::FILE* err);

// Parses `args` (the zeroth argument first). On an option error or a help
// request, writes the parser's line and the usage text and returns nullopt:
// the caller ends the process with status 2.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::FILE* out,
                                            std::FILE* err);

}  // namespace main_unit
