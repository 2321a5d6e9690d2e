// Stops a program as a file is renamed into a directory, shows the documents
// there, and kills it: the state a SIGKILL at exactly that moment leaves.

// Usage: stop-at-rename [--timeout SECONDS] DIR NAME -- COMMAND [ARG...]
//
// COMMAND runs with this program's working directory and environment, its
// standard output sent to standard error. When an entry named NAME is
// renamed into DIR (inotify's IN_MOVED_TO, watched from before COMMAND
// starts), COMMAND gets SIGSTOP; every regular file of DIR whose name does
// not start with a dot is printed on standard output as "FILE<TAB>CONTENT"
// (one line each, in name order); then COMMAND gets SIGKILL. Exit status 0
// then, 1 when COMMAND ended first, 3 when the time ran out (COMMAND is
// killed), 2 on a usage or system error.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int Usage() {
  std::fputs("usage: stop-at-rename [--timeout SECONDS] DIR NAME -- COMMAND [ARG...]\n", stderr);
  return 2;
}

void ShowDocuments(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && (e->d_type == DT_REG || e->d_type == DT_UNKNOWN)) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) continue;
    std::stringstream content;
    content << in.rdbuf();
    std::printf("%s\t%s\n", name.c_str(), content.str().c_str());
  }
  std::fflush(stdout);
}

void Reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  double timeout = 10;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--timeout") == 0) {
    timeout = std::atof(argv[i + 1]);
    i += 2;
  }
  if (argc - i < 4 || std::strcmp(argv[i + 2], "--") != 0) return Usage();
  const std::string dir = argv[i];
  const std::string name = argv[i + 1];
  char** command = argv + i + 3;

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO) < 0) {
    std::fprintf(stderr, "stop-at-rename: watch %s: %s\n", dir.c_str(), std::strerror(errno));
    return 2;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execvp(command[0], command);
    std::fprintf(stderr, "stop-at-rename: exec %s: %s\n", command[0], std::strerror(errno));
    ::_exit(127);
  }

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  alignas(inotify_event) char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{watch, POLLIN, 0};
    // Short waits, so that a program that ends is noticed soon.
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->len > 0 && name == event->name) {
          ::kill(pid, SIGSTOP);
          ShowDocuments(dir);
          Reap(pid);
          return 0;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "stop-at-rename: %s ended before %s was renamed into %s\n", command[0],
                   name.c_str(), dir.c_str());
      return 1;
    }
  }
  Reap(pid);
  std::fprintf(stderr, "stop-at-rename: no rename to %s within %g s\n", name.c_str(), timeout);
  return 3;
}
