// A write of a whole buffer that rides out interruptions and short writes.
#include "commons/fd.h"

#include <unistd.h>

#include <cerrno>

namespace commons {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace commons
