// The call stack of a log entry: walked here, named by a long-lived copy of
// the process that reads the symbol and line tables for it.
#include "shared/logging/internal/stack.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "commons/edge.h"
#include "commons/mutex.h"
#include "commons/thread_annotations.h"
#include "shared/logging/internal/symbolizer.h"

namespace shared::logging::internal {
namespace {

constexpr size_t kMaxFrames = 128;
// A namer that has had nothing to do for this long ends, and its tables
// with it; the next entry with a stack starts another.
constexpr int kNamerIdleMs = 60 * 1000;

// The code addresses of the calls on this thread's stack, innermost first:
// for a return address the byte before it, inside the call, so that the
// call's own line and inlined functions are the ones named.
std::vector<uintptr_t> Walk() {
  struct State {
    std::vector<uintptr_t> pcs;
  } state;
  state.pcs.reserve(kMaxFrames);
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* data) {
        auto& pcs = static_cast<State*>(data)->pcs;
        int before_instruction = 0;
        uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
        if (pc == 0) return _URC_END_OF_STACK;
        // A frame interrupted by a signal is at the instruction itself.
        if (before_instruction == 0) --pc;
        pcs.push_back(pc);
        return pcs.size() < kMaxFrames ? _URC_NO_REASON : _URC_END_OF_STACK;
      },
      &state);
  return std::move(state.pcs);
}

std::string Describe(std::span<const uintptr_t> pcs, Symbolizer& symbolizer) {
  std::string out;
  bool inside_logger = true;
  for (const uintptr_t pc : pcs) {
    for (const Frame& frame : symbolizer.Frames(pc)) {
      // The logger's frames sit on top however much of it was inlined; they
      // are recognised by their namespace.
      if (inside_logger && std::string_view(frame.function).starts_with("shared::logging::")) {
        continue;
      }
      inside_logger = false;
      if (!out.empty()) out += '\n';
      out += frame.function.empty() ? "??" : frame.function;
      out += "\n\t";
      out += frame.file.empty() ? "??" : frame.file;
      out += ':';
      out += std::to_string(frame.line);
    }
  }
  return out;
}

bool ReadFull(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool SendFull(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// How many objects the dynamic loader has loaded and unloaded so far: a
// namer forked before a library came names none of its frames.
std::pair<unsigned long long, unsigned long long> LoaderCounts() {
  std::pair<unsigned long long, unsigned long long> counts{0, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<std::pair<unsigned long long, unsigned long long>*>(data) = {info->dlpi_adds,
                                                                                  info->dlpi_subs};
        return 1;
      },
      &counts);
  return counts;
}

// The namer's side: frame addresses in, their text out, until the agent goes
// away or nothing comes for a while. Runs in a fresh copy of the process, so
// the addresses mean there what they mean here.
[[noreturn]] void ServeNames(int fd) {
  Symbolizer symbolizer;
  std::vector<uintptr_t> pcs;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kNamerIdleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) ::_exit(0);
    uint32_t count = 0;
    if (!ReadFull(fd, &count, sizeof count) || count > kMaxFrames) ::_exit(0);
    pcs.resize(count);
    if (!ReadFull(fd, pcs.data(), count * sizeof(uintptr_t))) ::_exit(0);
    const std::string text = Describe(pcs, symbolizer);
    const auto size = static_cast<uint32_t>(text.size());
    if (!SendFull(fd, &size, sizeof size) || !SendFull(fd, text.data(), text.size())) ::_exit(0);
    // The pages of the files read go back once the agent has its answer.
    symbolizer.Release();
  }
}

// The agent's side: one namer at a time, started when first needed.
class Namer {
 public:
  // The text of the frames at `pcs`, or nullopt when no namer can be had.
  std::optional<std::string> Name(std::span<const uintptr_t> pcs) {
    commons::MutexLock lock(mutex_);
    // A namer that went idle, died, or predates a library is replaced; the
    // request is tried on a fresh one once.
    if (pid_ > 0 && (Exited() || LoaderCounts() != loader_counts_)) Stop();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (pid_ <= 0 && !Start()) return std::nullopt;
      if (auto text = Ask(pcs)) return text;
      Stop();
    }
    return std::nullopt;
  }

  pid_t pid() {
    commons::MutexLock lock(mutex_);
    return pid_;
  }

 private:
  bool Start() REQUIRES(mutex_) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    loader_counts_ = LoaderCounts();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (pid == 0) {
      // Nothing of the agent's stays open here but the socket to it: its
      // connections must end when the agent closes them, and the namer ends
      // when the agent does.
      const int devnull = ::open("/dev/null", O_RDWR);
      for (int std_fd = 0; std_fd < 3; ++std_fd) ::dup2(devnull, std_fd);
      const int fd = ::dup2(fds[1], 3);
      ::close_range(4, ~0u, 0);
      // What naming throws (a failed allocation) ends this namer like an
      // idle one; the agent names those frames itself.
      (void)commons::AtEdge([fd] { ServeNames(fd); }, [](const commons::Error&) {});
      ::_exit(0);
    }
    ::close(fds[1]);
    pid_ = pid;
    fd_ = fds[0];
    return true;
  }

  std::optional<std::string> Ask(std::span<const uintptr_t> pcs) REQUIRES(mutex_) {
    // The count's four bytes, then the addresses.
    const auto count = static_cast<uint32_t>(std::min(pcs.size(), kMaxFrames));
    std::string message(sizeof count + count * sizeof(uintptr_t), '\0');
    std::memcpy(message.data(), &count, sizeof count);
    std::memcpy(message.data() + sizeof count, pcs.data(), count * sizeof(uintptr_t));
    if (!SendFull(fd_, message.data(), message.size())) return std::nullopt;
    uint32_t size = 0;
    if (!ReadFull(fd_, &size, sizeof size)) return std::nullopt;
    std::string text(size, '\0');
    if (!ReadFull(fd_, text.data(), size)) return std::nullopt;
    return text;
  }

  // A namer that ended (idle, or killed) waits to be reaped until the next
  // entry with a stack: at most one such process at a time.
  bool Exited() REQUIRES(mutex_) {
    const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  void Stop() REQUIRES(mutex_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      // Closing the socket ends a waiting namer; one stuck elsewhere is
      // ended all the same. Not yet reaped, the number is still its own.
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  commons::Mutex mutex_;
  pid_t pid_ GUARDED_BY(mutex_) = -1;
  int fd_ GUARDED_BY(mutex_) = -1;
  std::pair<unsigned long long, unsigned long long> loader_counts_ GUARDED_BY(mutex_){0, 0};
};

Namer& TheNamer() {
  static auto* namer = new Namer;  // never destroyed: entries may come late
  return *namer;
}

}  // namespace

pid_t StackNamer() { return TheNamer().pid(); }

// Walking the stack reads only the unwind tables. Naming the frames reads
// the symbol and line tables, only the parts the addresses need, and gives
// their pages back after each stack; a copy of the process does it all the
// same, so that a fault in reading them cannot take the agent down, and it
// remembers the names for the entries that follow. Only when no copy can be
// made is the naming done here.
std::string CaptureStack() {
  const std::vector<uintptr_t> pcs = Walk();
  if (auto text = TheNamer().Name(pcs)) return std::move(*text);
  Symbolizer symbolizer;
  return Describe(pcs, symbolizer);
}

}  // namespace shared::logging::internal
