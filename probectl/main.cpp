// probectl: checks a configuration before the agent runs with it, reports an
// agent's admission state, undoes a denial and forgets a refused key. The agent keeps its own
// command line; this is the program installed beside it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "probectl/check.h"
#include "probectl/command_line.h"
#include "probectl/reset.h"
#include "probectl/state.h"
#include "probectl/undeny.h"
#include "probectl/version.h"

namespace {

// A dial that outlived its limit may still run: end without static
// destructors.
[[noreturn]] void End(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = probectl::ParseCommandLine(args);
  if (!options) {
    // The usage of the word that was given, when it is one.
    std::string word;
    for (const std::string& w : probectl::Words()) {
      if (!args.empty() && args[0] == w) word = w;
    }
    std::fprintf(stderr, "probectl: %s\n%s", options.error().message().c_str(),
                 probectl::Usage(word).c_str());
    End(2);
  }
  if (options->help) {
    std::fputs(probectl::Usage(options->help_topic).c_str(), stdout);
    End(0);
  }
  if (options->word == "check") End(probectl::RunCheck(*options, stdout));
  if (options->word == "state") End(probectl::RunState(*options, stdout));
  if (options->word == "undeny") End(probectl::RunUndeny(*options, stdout, stderr));
  if (options->word == "reset") End(probectl::RunReset(*options, stdout, stderr));
  std::fputs(probectl::VersionText().c_str(), stdout);
  End(0);
}
