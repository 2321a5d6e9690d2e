// Names the code addresses of this process: per address the function,
// source file and line, with a frame for each function inlined there. The
// loaded objects are found through the dynamic loader; each one's own file
// supplies the symbol table and the debugging information, and a separate
// debugging file named by its build identifier supplies what the object was
// stripped of (its symbol table, and its line tables unless compressed).
// Only the parts of the files a look-up needs are read; one thread owns a
// Symbolizer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace shared::logging::internal {

struct Frame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  uint64_t line = 0;     // 0 when unknown
};

struct SymbolizerOptions {
  // Where separate debugging files are found: DIR/.build-id/NN/REST.debug.
  std::string debug_root = "/usr/lib/debug";
};

class Symbolizer {
 public:
  explicit Symbolizer(SymbolizerOptions options = {});
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The frames of the code at `pc`, an address of an instruction (for a
  // return address, the one before it): the innermost inlined function
  // first, the function that holds the code last; always at least one.
  // Remembered for the next time the same address is asked.
  const std::vector<Frame>& Frames(uintptr_t pc);

  // Gives back the pages of the files read since the last call.
  void Release();

 private:
  struct Module;
  Module* ModuleOf(uintptr_t pc);
  std::vector<Frame> Look(uintptr_t pc);

  SymbolizerOptions options_;
  std::vector<std::unique_ptr<Module>> modules_;
  bool modules_read_ = false;
  std::unordered_map<uintptr_t, std::vector<Frame>> known_;
};

}  // namespace shared::logging::internal
