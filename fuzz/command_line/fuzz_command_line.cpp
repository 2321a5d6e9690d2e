// Any argument list: the parser gives a command line or refuses it with a
// message and the usage text. What it gives names a command word or nothing,
// a configuration directory taken from the arguments (or the default), and
// reads back the same when written as "-config-dir=DIR".
//
// The input is the arguments after the program name, separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "main/command_line.h"

namespace {

struct Capture {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&data, &size);
  ~Capture() {
    if (file != nullptr) std::fclose(file);
    std::free(data);
  }
  size_t Written() {
    std::fflush(file);
    return size;
  }
};

std::optional<main_unit::CommandLine> Parse(const std::vector<std::string>& args, size_t* out_bytes,
                                            size_t* err_bytes) {
  Capture out, err;
  FUZZ_CHECK(out.file != nullptr && err.file != nullptr, "the capture streams open");
  auto line = main_unit::ParseCommandLine(args, out.file, err.file);
  *out_bytes = out.Written();
  *err_bytes = err.Written();
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"probe"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(current);

  size_t out = 0, err = 0;
  const auto line = Parse(args, &out, &err);
  if (!line) {
    FUZZ_CHECK(err > 0, "a refused command line says why on standard error");
    return 0;
  }
  FUZZ_CHECK(out == 0 && err == 0, "an accepted command line prints nothing");
  FUZZ_CHECK(line->daemonCommand.empty() || main_unit::IsCommandWord(line->daemonCommand),
             "the command is a command word");
  FUZZ_CHECK(line->daemonCommand.empty() || line->daemonCommand == args[1],
             "the command word comes first");
  bool from_args = line->configDir == ".";
  for (size_t i = 1; i < args.size() && !from_args; ++i) {
    from_args = args[i] == line->configDir || args[i].ends_with("=" + line->configDir);
  }
  FUZZ_CHECK(from_args, "the configuration directory is taken from the arguments");

  const auto again = Parse({"probe", "-config-dir=" + line->configDir}, &out, &err);
  FUZZ_CHECK(again && again->configDir == line->configDir && again->daemonCommand.empty(),
             "a configuration directory reads back as itself");
  const auto spaced = Parse({"probe", "--config-dir", line->configDir, "extra"}, &out, &err);
  FUZZ_CHECK(spaced && spaced->configDir == line->configDir,
             "a configuration directory reads back as itself in the next argument");
  return 0;
}
