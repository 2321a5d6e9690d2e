// A program with two functions inlined into main, whose stack the stack
// reader's tests read: it prints the lines it logged from, then its stack.
#include <cstdio>
#include <string>

#include "shared/logging/internal/stack.h"

namespace {

unsigned inner_line = 0, middle_line = 0;

[[gnu::always_inline]] inline std::string Inner() {
  inner_line = __LINE__ + 1;
  return shared::logging::internal::CaptureStack();
}

[[gnu::always_inline]] inline std::string Middle() {
  middle_line = __LINE__ + 1;
  return Inner();
}

}  // namespace

int main() {
  const unsigned main_line = __LINE__ + 1;
  const std::string stack = Middle();
  std::printf("%u %u %u\n%s\n", inner_line, middle_line, main_line, stack.c_str());
  return 0;
}
