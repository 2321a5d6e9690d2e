// The process runner: posix_spawn, a pipe per collected stream, and one
// poll() over the pipes and the child's exit descriptor, so that nothing
// sleeps and retries.
#include "commons/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commons/context.h"
#include "commons/internal/exit_watch.h"
#include "commons/unique_fd.h"

namespace commons {
namespace {

using Clock = std::chrono::steady_clock;

// Read size, and how much the final read after the program's end takes at
// most: what it left in the pipe (at most the largest pipe buffer) but not
// an endless stream from something it left running.
constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::size_t kDrainBound = 1 << 20;

Error SystemError(const char* what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

std::vector<std::string> BuildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  std::vector<bool> placed(overrides.size(), false);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (std::size_t i = 0; i < overrides.size(); ++i) {
      if (overrides[i].first != name) continue;
      if (!placed[i]) env.push_back(overrides[i].first + "=" + overrides[i].second);
      placed[i] = true;  // later duplicates of the name are dropped
      replaced = true;
      break;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    if (!placed[i]) env.push_back(overrides[i].first + "=" + overrides[i].second);
  }
  return env;
}

// Owns the spawn attributes and file actions so every return path frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The read end of one collected stream and where its bytes go.
struct Stream {
  UniqueFd fd;
  std::string* sink = nullptr;
  bool* truncated = nullptr;
  std::size_t limit = kNoOutputLimit;

  // One read; false once the stream has nothing more to give now (end of
  // file, an error, or no data ready).
  bool ReadOnce() {
    char buffer[kChunk];
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        Keep(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fd.Close();
      return false;
    }
  }

  // What is in the pipe now, up to kDrainBound bytes.
  void Drain() {
    for (std::size_t reads = 0; fd.valid() && reads < kDrainBound / kChunk; ++reads) {
      if (!ReadOnce()) return;
    }
  }

  void Keep(const char* data, std::size_t n) {
    const std::size_t room = limit - std::min(limit, sink->size());
    if (n > room) *truncated = true;
    sink->append(data, std::min(n, room));
  }
};

// A pipe whose read end (ours) does not block; the write end the child
// gets stays blocking, as programs expect.
Result<std::pair<UniqueFd, UniqueFd>> OpenPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("pipe", errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  if (::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return Fail(SystemError("fcntl", errno));
  }
  return std::pair(std::move(read_end), std::move(write_end));
}

}  // namespace

const Error& ErrCannotStart() {
  static const Error kError("the program could not be started");
  return kError;
}

// Everything a started program needs until it is collected; on the heap,
// so that the streams' sinks stay where they point when the handle moves.
struct StartedProcess::State {
  pid_t pid = 0;
  bool grouped = false;
  bool until_streams_close = false;
  bool stop_at_limit = false;
  std::optional<Clock::time_point> deadline;
  ProcessResult result;
  Stream streams[2];
  std::size_t stream_count = 0;
  std::optional<internal::ExitWatch> watch;
  bool collected = false;

  void KillGroup() const {
    if (grouped) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // A program never collected is killed; the watch then reaps it.
  ~State() {
    if (!collected && watch) KillGroup();
  }
};

StartedProcess::StartedProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

pid_t StartedProcess::pid() const { return state_->pid; }

Result<StartedProcess> StartProcess(const ProcessRequest& request) {
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!request.env.empty()) {
    env_strings = BuildEnvironment(request.env);
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  std::vector<std::string> words;
  words.reserve(request.args.size() + 1);
  words.push_back(request.name.empty() ? request.path : request.name);
  words.insert(words.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  auto state = std::make_unique<StartedProcess::State>();
  ProcessResult& result = state->result;
  Stream* streams = state->streams;
  std::size_t& stream_count = state->stream_count;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // The write ends live until the child has them; ours are closed at once.
  UniqueFd child_ends[2];
  {
    auto out = OpenPipe();
    if (!out) return Fail(out.error());
    streams[stream_count++] = Stream{std::move(out->first), &result.output,
                                     &result.output_truncated, request.output_limit};
    child_ends[0] = std::move(out->second);
    posix_spawn_file_actions_adddup2(&setup.actions, child_ends[0].get(), 1);
  }
  switch (request.errors) {
    case ErrorStream::kMerged:
      posix_spawn_file_actions_adddup2(&setup.actions, child_ends[0].get(), 2);
      break;
    case ErrorStream::kDiscarded:
      posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case ErrorStream::kSeparate: {
      auto err = OpenPipe();
      if (!err) return Fail(err.error());
      streams[stream_count++] = Stream{std::move(err->first), &result.errors,
                                       &result.errors_truncated, request.output_limit};
      child_ends[1] = std::move(err->second);
      posix_spawn_file_actions_adddup2(&setup.actions, child_ends[1].get(), 2);
      break;
    }
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  // The agent blocks its termination signals in the main thread; the child
  // must not inherit that mask or any handlers.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Killed as a group on time-out or past the output limit.
  state->grouped = request.time_limit || request.stop_at_limit;
  if (state->grouped) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&setup.attr, flags);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setpgroup(&setup.attr, 0);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, request.path.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  for (auto& end : child_ends) end.Close();
  if (rc != 0) return Fail(Error::Wrap(std::strerror(rc), ErrCannotStart()));
  state->pid = pid;

  auto watch = internal::ExitWatch::Start(pid);
  if (!watch) {
    state->KillGroup();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(watch.error());
  }
  state->watch.emplace(std::move(*watch));
  state->until_streams_close = request.until_streams_close;
  state->stop_at_limit = request.stop_at_limit;
  if (request.time_limit) state->deadline = Clock::now() + *request.time_limit;
  return StartedProcess(std::move(state));
}

Result<ProcessResult> StartedProcess::Finish() {
  State& s = *state_;
  s.collected = true;
  internal::ExitWatch& watch = *s.watch;
  Stream* streams = s.streams;
  const std::size_t stream_count = s.stream_count;
  ProcessResult& result = s.result;
  bool ended = false;
  bool timed_out = false;
  bool over_limit = false;
  while (true) {
    const bool open = std::any_of(streams, streams + stream_count,
                                  [](const Stream& st) { return st.fd.valid(); });
    if (ended && (!s.until_streams_close || !open)) break;
    int timeout_ms = -1;
    if (s.deadline) {
      const auto left = *s.deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        timed_out = true;
        break;
      }
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // The exit descriptor first while the program runs, then the open streams.
    pollfd fds[3];
    Stream* polled[3] = {};
    nfds_t count = 0;
    if (!ended) fds[count++] = pollfd{watch.fd(), POLLIN, 0};
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (!streams[i].fd.valid()) continue;
      polled[count] = &streams[i];
      fds[count++] = pollfd{streams[i].fd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      s.KillGroup();
      watch.Reap();
      return Fail(SystemError("poll", err));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i] != nullptr && fds[i].revents != 0) polled[i]->ReadOnce();
    }
    if (s.stop_at_limit && (result.output_truncated || result.errors_truncated)) {
      over_limit = true;
      break;
    }
    if (!ended && fds[0].revents != 0) {
      ended = true;
      // Everything the program wrote before its end is in the pipes now.
      if (!s.until_streams_close) {
        for (std::size_t i = 0; i < stream_count; ++i) streams[i].Drain();
      }
    }
  }
  // Still a zombie until reaped, so the group and the pid are safe to hit.
  if (timed_out || over_limit) s.KillGroup();
  const int status = watch.Reap();
  if (timed_out) return Fail(ErrDeadlineExceeded());
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return std::move(result);
}

Result<ProcessResult> RunProcess(const ProcessRequest& request) {
  auto started = StartProcess(request);
  if (!started) return Fail(started.error());
  return started->Finish();
}

std::optional<std::string> LookPath(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    // An empty entry means the working directory.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/").append(name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::string SearchPath() {
  if (const char* path = std::getenv("PATH")) return path;
  return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

}  // namespace commons
