// The RPC client in a process of its own, timed the way the Go comparison
// client times itself: dial, send one "go" notification, read COUNT
// notifications; prints elapsed_ns=<n> messages=<COUNT>, from just before
// the "go" to the last notification handed to the callback, and cpu_ns=<n>,
// the process's CPU time over the same span.
// Usage: rpc-read-client read URL COUNT (the Go client's words)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "central/client/client.h"

namespace {

int64_t CpuNs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1000000000 +
         (int64_t{u.ru_utime.tv_usec} + u.ru_stime.tv_usec) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "read") {
    std::fprintf(stderr, "usage: rpc-read-client read URL COUNT\n");
    return 2;
  }
  const size_t count = std::strtoull(argv[3], nullptr, 10);
  auto client = central::client::NewClient();
  std::mutex mu;
  std::condition_variable done;
  std::atomic<size_t> seen{0};  // counted on the reader thread, read here
  size_t params = 0;
  client->OnNotify([&](const std::string& method, const std::vector<std::string>& p) {
    params += p.size() + method.size();
    if (seen.fetch_add(1) + 1 == count) {
      std::lock_guard lock(mu);
      done.notify_all();
    }
  });
  if (auto dialed = central::client::DialUrl(*client, argv[2], {}); !dialed) {
    std::fprintf(stderr, "dial: %s\n", dialed.error().message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const int64_t cpu_start = CpuNs();
  if (auto st = client->Notify("go", {}); !st) {
    std::fprintf(stderr, "go: %s\n", st.error().message().c_str());
    return 1;
  }
  {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return seen.load() == count; });
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("elapsed_ns=%lld messages=%zu params=%zu cpu_ns=%lld\n", static_cast<long long>(ns),
              count, params, static_cast<long long>(CpuNs() - cpu_start));
  (void)client->Shutdown(commons::Context::Background());
  return 0;
}
