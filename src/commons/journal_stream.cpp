// JOURNAL_STREAM against the stream's own device and inode, and the line
// prefixes of the journal's stream protocol.
#include "commons/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "commons/decimal.h"
#include "commons/fd.h"

namespace commons {
namespace {

// "DEVICE:INODE", both decimal, nothing around them.
bool ParseDeviceInode(std::string_view text, uint64_t& device, uint64_t& inode) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto dev = ParseDecimal<uint64_t>(text.substr(0, colon));
  const auto ino = ParseDecimal<uint64_t>(text.substr(colon + 1));
  if (!dev || !ino) return false;
  // Set only once both halves have parsed, so a failed parse leaves the caller's values untouched.
  device = *dev;
  inode = *ino;
  return true;
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  uint64_t device = 0, inode = 0;
  if (!ParseDeviceInode(value, device, inode)) return false;
  // The variable alone proves nothing, since a process inherits it even when its stream has been
  // redirected. A standard error sent to a file has another device and inode, and gives false.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

void AppendPrefixedLines(std::string& out, std::string_view text, std::string_view prefix,
                         bool& at_line_start) {
  size_t start = 0;
  while (start < text.size()) {
    if (at_line_start) out.append(prefix);
    const size_t feed = text.find('\n', start);
    // The feed belongs to the piece it ends. With prefix "<2>" and the flag set, "a\nb" goes out
    // as "<2>a\n" and then "<2>b", and leaves the flag false. Empty text skips the loop and keeps
    // the flag.
    const size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    out.append(text.substr(start, end - start));
    at_line_start = feed != std::string_view::npos;
    start = end;
  }
}

std::string ForStream(int fd, std::string_view text, std::string_view prefix) {
  if (!IsJournalStream(fd)) return std::string(text);
  std::string out;
  bool at_line_start = true;
  AppendPrefixedLines(out, text, prefix, at_line_start);
  return out;
}

void WriteCriticalLine(std::string_view text) {
  std::string line(text);
  // Added before the prefixing, so that text and feed go to WriteAll in a single call.
  line += '\n';
  WriteAll(STDERR_FILENO, ForStream(STDERR_FILENO, line, kPriorityCritical));
}

}  // namespace commons
