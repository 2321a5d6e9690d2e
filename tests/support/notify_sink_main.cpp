// notify-sink DIR: binds DIR/notify as a stand-in for the service manager's
// notification socket and prints each message that comes, with the seconds
// since the start, until it gets SIGTERM or SIGINT. For the package test and
// for people who want to see what the agent tells the manager.
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "notify_sink.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notify-sink DIR\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const auto start = std::chrono::steady_clock::now();
  testsupport::NotifySink sink(argv[1]);
  std::printf("listening %s\n", sink.address().c_str());
  std::fflush(stdout);
  size_t printed = 0;
  timespec tick{0, 20'000'000};
  for (;;) {
    const bool stop = sigtimedwait(&set, nullptr, &tick) > 0;
    const auto all = sink.All();
    for (; printed < all.size(); ++printed) {
      const double at = std::chrono::duration<double>(all[printed].at - start).count();
      std::string text = all[printed].message;
      for (char& c : text) c = c == '\n' ? '|' : c;
      std::printf("%8.3f %s\n", at, text.c_str());
    }
    std::fflush(stdout);
    if (stop) return 0;
  }
}
