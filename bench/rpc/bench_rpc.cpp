// The RPC link on loopback: notifications read and handed to the callback
// (against the same messages read by Beast's websocket stream with
// Boost.JSON and by the Go comparison client, for comparison only) as one
// burst of small ones, as 64 KiB ones, and as small ones that each come in
// a TCP segment of their own (as a server that writes one frame at a time
// sends them); sequential call round trips, and what an idle connected
// client costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "central/client/client.h"

namespace {

constexpr char kNotification[] =
    "{\"protocol\":\"RPC/1.0\",\"method\":\"S.m\",\"params\":[\"a\",\"b\"]}\n";

std::string AcceptValue(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  char out[64];
  return std::string(out, static_cast<size_t>(
                              EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), d, sizeof d)));
}

std::string ServerFrame(std::string_view payload) {
  std::string f(1, '\x81');
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      f += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff);
  }
  return f + std::string(payload);
}

// A notification whose one parameter is `size` bytes of plain text.
std::string LargeNotification(size_t size) {
  std::string text(size, 'x');
  for (size_t i = 0; i < size; ++i) text[i] = "abcdefghijklmnopqrstuvwxyz0123456789 ._-"[i % 40];
  return "{\"protocol\":\"RPC/1.0\",\"method\":\"S.m\",\"params\":[\"" + text + "\"]}\n";
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A bare WebSocket server for one connection at a time: answers the
// handshake, then runs `session` on the socket.
class BenchServer {
 public:
  explicit BenchServer(std::function<void(int fd, std::string leftover)> session)
      : session_(std::move(session)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~BenchServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : sessions_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      sessions_.emplace_back([this, c] {
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req;
        char buf[4096];
        size_t end;
        while ((end = req.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(c);
            return;
          }
          req.append(buf, static_cast<size_t>(n));
        }
        const size_t k = req.find("Sec-WebSocket-Key: ");
        const std::string key = req.substr(k + 19, req.find("\r\n", k) - k - 19);
        WriteAll(c,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                     AcceptValue(key) + "\r\n\r\n");
        session_(c, req.substr(end + 4));
        ::close(c);
      });
    }
  }
  std::function<void(int, std::string)> session_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

void WaitPeer(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// One notification run: `count` copies of `message`, written by the server
// all at once, or one frame per send so that each travels alone. A paced run
// sends a frame every `pace`: a reader that falls behind an unpaced writer
// has the kernel merge the waiting frames into large segments, and the run
// then measures the writer; paced, every reader that keeps up sees one frame
// per segment, and its CPU time per frame is what differs.
struct Run {
  std::string message;
  size_t count;
  bool frame_per_segment;
  std::chrono::nanoseconds pace{0};
};

const Run kSmall{kNotification, 1000000, false};
const Run kLarge{LargeNotification(64 * 1024), 4000, false};
const Run kSegments{kNotification, 200000, true};
const Run kPacedSegments{kNotification, 200000, true, std::chrono::microseconds(10)};

// Reads up to the end of the client's first frame, a short masked one such
// as "go"; false when the client goes away first.
bool AwaitClientFrame(int fd, std::string buf) {
  char chunk[256];
  // Two header bytes, the four-byte mask, then the payload.
  while (buf.size() < 2 || buf.size() < 6 + static_cast<size_t>(buf[1] & 0x7f)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// The server's side: waits for the go of each iteration, writes the run,
// then waits for the client to go. The go comes from Go(), or, for a client
// in a process of its own that times itself, as that client's first message.
class RunServer {
 public:
  enum class Start { kOnGo, kOnClientMessage };
  explicit RunServer(const Run& run, Start start = Start::kOnGo)
      : frame_(ServerFrame(run.message)),
        run_(run),
        start_(start),
        server_([this](int fd, std::string pending) { Session(fd, std::move(pending)); }) {
    if (!run_.frame_per_segment) {
      burst_.reserve(frame_.size() * run_.count);
      for (size_t i = 0; i < run_.count; ++i) burst_ += frame_;
    }
  }
  const BenchServer& server() const { return server_; }
  void Go() {
    {
      std::lock_guard lock(mu_);
      go_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Session(int fd, std::string pending) {
    if (start_ == Start::kOnClientMessage) {
      if (!AwaitClientFrame(fd, std::move(pending))) return;
    } else {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return go_; });
      go_ = false;
    }
    if (run_.frame_per_segment) {
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = 0; i < run_.count; ++i) {
        if (run_.pace.count() > 0) {
          const auto due = start + run_.pace * static_cast<int64_t>(i);
          while (std::chrono::steady_clock::now() < due) {
          }
        }
        WriteAll(fd, frame_);
      }
    } else {
      WriteAll(fd, burst_);
    }
    WaitPeer(fd);
  }
  std::string frame_, burst_;
  const Run& run_;
  const Start start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;
  BenchServer server_;
};

void Count(benchmark::State& state, const Run& run) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * run.count));
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * run.count * run.message.size()));
}

void BM_NotificationsClient(benchmark::State& state, const Run& run) {
  RunServer server(run);
  for (auto _ : state) {
    auto client = central::client::NewClient();
    std::atomic<size_t> seen{0};
    std::mutex done_mu;
    std::condition_variable done_cv;
    size_t params = 0;
    client->OnNotify([&](const std::string& method, const std::vector<std::string>& p) {
      params += p.size() + method.size();
      if (seen.fetch_add(1, std::memory_order_relaxed) + 1 == run.count) {
        std::lock_guard lock(done_mu);
        done_cv.notify_all();
      }
    });
    if (!central::client::DialUrl(*client, server.server().url(), {})) {
      state.SkipWithError("dial failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    server.Go();
    {
      std::unique_lock lock(done_mu);
      done_cv.wait(lock, [&] { return seen.load() == run.count; });
    }
    const auto secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    benchmark::DoNotOptimize(params);
    (void)client->Shutdown(commons::Context::Background());
  }
  Count(state, run);
}

// The same messages through Beast's websocket stream, parsed with Boost.JSON
// into the same method and parameter list.
void BM_NotificationsBeastJson(benchmark::State& state, const Run& run) {
  RunServer server(run);
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  for (auto _ : state) {
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.server().port()});
    ws.handshake("127.0.0.1", "/");
    ws.read_message_max(0);
    beast::flat_buffer buf;
    size_t params = 0;
    const auto start = std::chrono::steady_clock::now();
    server.Go();
    for (size_t i = 0; i < run.count; ++i) {
      ws.read(buf);
      const auto data = buf.cdata();
      boost::system::error_code ec;
      auto v = boost::json::parse(
          std::string_view(static_cast<const char*>(data.data()), data.size()), ec);
      if (ec) {
        state.SkipWithError("parse failed");
        return;
      }
      const auto& obj = v.as_object();
      std::string method(obj.at("method").as_string());
      std::vector<std::string> p;
      for (const auto& e : obj.at("params").as_array()) p.emplace_back(e.as_string());
      params += p.size() + method.size();
      buf.consume(buf.size());
    }
    const auto secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    benchmark::DoNotOptimize(params);
    ws.next_layer().close();
  }
  Count(state, run);
}

// The same messages read by a client in a process of its own, which times
// itself from just before its "go" to the last message decoded, and that is
// the iteration's time: its start-up and dial stay out of the figure.
void ReadInOwnProcess(benchmark::State& state, const Run& run, const std::string& program) {
  RunServer server(run, RunServer::Start::kOnClientMessage);
  const std::string command =
      program + " read " + server.server().url() + " " + std::to_string(run.count) + " 2>&1";
  for (auto _ : state) {
    std::string out;
    int status = -1;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      status = ::pclose(p);
    }
    const size_t at = out.find("elapsed_ns=");
    if (status != 0 || at == std::string::npos) {
      state.SkipWithError((program + " failed: " + out).c_str());
      return;
    }
    state.SetIterationTime(std::stod(out.substr(at + 11)) / 1e9);
    // The client's own CPU time (user and system) for the run.
    if (const size_t cpu = out.find("cpu_ns="); cpu != std::string::npos) {
      state.counters["client_cpu_ns_per_msg"] = std::stod(out.substr(cpu + 7)) / run.count;
    }
  }
  Count(state, run);
}

// The Go comparison client.
void BM_NotificationsGo(benchmark::State& state, const Run& run) {
  if (std::string_view(GO_CLIENT).empty()) {
    state.SkipWithError("go-client not built (no go found): the Go comparison is skipped");
    return;
  }
  ReadInOwnProcess(state, run, GO_CLIENT);
}

// Our client the same way, so that the two compare like for like: in the
// runs above the server shares its process with the client.
void BM_NotificationsClientOwnProcess(benchmark::State& state, const Run& run) {
  ReadInOwnProcess(state, run, READ_CLIENT);
}

// Reads masked client frames and answers every request at once.
void Answer(int fd, std::string pending) {
  std::string buf = std::move(pending);
  char chunk[65536];
  std::string out;
  for (;;) {
    size_t pos = 0;
    out.clear();
    for (;;) {
      if (buf.size() - pos < 6) break;
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + pos);
      size_t len = p[1] & 0x7f, head = 6;
      if (len == 126) {
        if (buf.size() - pos < 8) break;
        len = (size_t{p[2]} << 8) | p[3];
        head = 8;
      }
      if (buf.size() - pos < head + len) break;
      std::string payload(buf.data() + pos + head, len);
      for (size_t i = 0; i < len; ++i)
        payload[i] = static_cast<char>(payload[i] ^ p[head - 4 + (i & 3)]);
      pos += head + len;
      const size_t at = payload.find("\"id\":");
      if (at == std::string::npos) continue;
      const std::string id = payload.substr(at + 5, payload.find('}', at) - at - 5);
      out += ServerFrame("{\"protocol\":\"RPC/1.0\",\"id\":" + id + ",\"result\":\"ok\"}\n");
    }
    buf.erase(0, pos);
    if (!out.empty() && !WriteAll(fd, out)) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

class Ignore final : public central::client::ResultTarget {
 public:
  commons::Status Decode(std::string_view) override { return {}; }
};

void BM_CallRoundTrips(benchmark::State& state) {
  constexpr size_t kCalls = 100000;
  BenchServer server(Answer);
  for (auto _ : state) {
    auto client = central::client::NewClient();
    if (!central::client::DialUrl(*client, server.url(), {})) {
      state.SkipWithError("dial failed");
      return;
    }
    Ignore result;
    const std::vector<std::string> args = {"a", "b"};
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kCalls; ++i) {
      if (!client->Call("S.m", args, &result)) {
        state.SkipWithError("call failed");
        return;
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (void)client->Shutdown(commons::Context::Background());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCalls));
}

long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// What idle connected clients add: threads and resident memory per client.
void BM_IdleClient(benchmark::State& state) {
  constexpr int kClients = 100;
  BenchServer server([](int fd, std::string) { WaitPeer(fd); });
  for (auto _ : state) {
    {  // warm up: libraries, allocator arenas
      auto c = central::client::NewClient();
      (void)central::client::DialUrl(*c, server.url(), {});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long threads0 = StatusField("Threads"), rss0 = StatusField("VmRSS");
    std::vector<std::unique_ptr<central::client::Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(central::client::NewClient());
      (void)central::client::DialUrl(*clients.back(), server.url(), {});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long threads1 = StatusField("Threads"), rss1 = StatusField("VmRSS");
    // The in-process server runs one thread per connection: not the client's.
    state.counters["threads_per_client"] =
        static_cast<double>(threads1 - threads0 - kClients) / kClients;
    // Each client holds a 4096-byte read and a write buffer; the figure is
    // what it adds beyond them. The server's thread per connection (its
    // stack and a 4 KiB receive buffer) is counted in too: an upper bound.
    state.counters["rss_KiB_per_client"] = static_cast<double>(rss1 - rss0) / kClients;
    state.counters["rss_KiB_beyond_buffers"] = static_cast<double>(rss1 - rss0) / kClients - 8.0;
    state.SetIterationTime(0.001);
  }
}

}  // namespace

// Each figure right beside its comparison, so that both meet the same load
// of a shared machine.
#define NOTIFICATION_BENCH(fn, name, run) \
  BENCHMARK_CAPTURE(fn, name, run)        \
      ->UseManualTime()                   \
      ->Iterations(1)                     \
      ->Repetitions(5)                    \
      ->Unit(benchmark::kMillisecond)
#define NOTIFICATION_RUN(name, run)                                \
  NOTIFICATION_BENCH(BM_NotificationsClient, name, run);           \
  NOTIFICATION_BENCH(BM_NotificationsBeastJson, name, run);        \
  NOTIFICATION_BENCH(BM_NotificationsClientOwnProcess, name, run); \
  NOTIFICATION_BENCH(BM_NotificationsGo, name, run)
NOTIFICATION_RUN(small_burst, kSmall);
NOTIFICATION_RUN(large_64KiB, kLarge);
NOTIFICATION_RUN(frame_per_segment, kSegments);
NOTIFICATION_RUN(frame_per_segment_paced_10us, kPacedSegments);
BENCHMARK(BM_CallRoundTrips)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleClient)->UseManualTime()->Iterations(1)->Repetitions(1);

int main(int argc, char** argv) {
  // The reader logs a debug line per message; the benchmark measures the
  // link, not the terminal.
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
