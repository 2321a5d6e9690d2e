// The agent's command line: the optional command word, the one option, and
// the usage text for help and errors.
#include "main/command_line.h"

#include <fmt/format.h>
#include <stdio.h>

#include <array>
#include <string_view>

#include "commons/journal_stream.h"

namespace main_unit {
namespace {

// Turns the argument list into a CommandLine, or into usage text and an empty result. One forward
// pass reads the options, and each one it rejects leaves by the same path: an error line to `err`,
// then the usage text split over both streams. All text goes out through one helper that fits it
// to its stream.
constexpr std::string_view kConfigDirName = "config-dir";
constexpr std::string_view kConfigDirDefault = ".";
constexpr std::string_view kConfigDirHelp = "The directory of config";

enum class Step { kContinue, kStop, kFailed };

// Where the stream is the journal, every line carries `priority`.
void Put(std::FILE* f, const std::string& text, std::string_view priority) {
  std::fputs(commons::ForStream(::fileno(f), text, priority).c_str(), f);
}

void Fail(const std::string& line, const std::string& program, std::FILE* out, std::FILE* err) {
  Put(err, line + "\n", commons::kPriorityError);
  PrintUsage(program, out, err);
}

}  // namespace

bool IsCommandWord(const std::string& word) {
  static constexpr std::array<std::string_view, 5> kWords = {"install", "remove", "start", "stop",
                                                             "status"};
  for (auto w : kWords) {
    if (word == w) return true;
  }
  return false;
}

void PrintUsage(const std::string& program, std::FILE* out, std::FILE* err) {
  Put(out, fmt::format("Usage of {}\n  [install | remove | start | stop | status]\n", program),
      commons::kPriorityInfo);
  // Flushed before the second part is written, so the two keep their order where both streams end
  // in the same place.
  std::fflush(out);
  Put(err,
      fmt::format("  -{} string\n    \t{} (default \"{}\")\n", kConfigDirName, kConfigDirHelp,
                  kConfigDirDefault),
      commons::kPriorityInfo);
  std::fflush(err);
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::FILE* out,
                                            std::FILE* err) {
  CommandLine result;
  const std::string program = args.empty() ? std::string() : args[0];
  if (args.size() > 1 && IsCommandWord(args[1])) result.daemonCommand = args[1];

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and ends them like a plain word.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail("bad flag syntax: " + arg, program, out, err);
      return std::nullopt;
    }
    std::optional<std::string> value;
    // Only the first '=' splits: "-config-dir=a=b" gives the value "a=b". "-config-dir=" gives an
    // empty value, which still counts as given.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != kConfigDirName) {
      if (name == "help" || name == "h") {
        PrintUsage(program, out, err);
      } else {
        Fail("flag provided but not defined: -" + name, program, out, err);
      }
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        Fail("flag needs an argument: -" + name, program, out, err);
        return std::nullopt;
      }
      // Taken whatever it looks like, a leading dash included; the increment keeps the loop from
      // reading it again as an option.
      value = args[++i];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    result.configDir = *value;
  }
  return result;
}

}  // namespace main_unit
