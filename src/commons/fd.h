// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

namespace commons {

// Writes all of `data`, going on after interruptions and short writes.
// Returns 0, or the errno of the write that failed (EIO when the descriptor
// took nothing).
int WriteAll(int fd, std::string_view data);

}  // namespace commons
