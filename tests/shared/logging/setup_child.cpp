// A tiny program for the set-up tests: builds the process-wide logger from
// its working directory, logs at each level the system uses, and with the
// argument "panic" aborts through the logger.
#include <string_view>

#include "shared/logging/logger.h"

int main(int argc, char** argv) {
  shared::logging::Setup();
  auto& log = shared::logging::Log();
  log.Debug("child: debug");
  log.Info("child: info");
  log.Error("child: error");
  if (argc > 1 && std::string_view(argv[1]) == "panic") log.Panic("child: panic");
  log.Sync();
  return 0;
}
