// The real agent under attack: a hostile server, a broken host and a
// careless operator. Every run is watched: an agent whose resident memory
// passes 1 GiB is killed, so one without the defences fails its test rather
// than the machine. Each test prints what it measured: the exit status and
// the peak resident memory, which GNU time reports (the figure wait4 gives
// the test itself would count this process's own image, which the agent
// forked from). PROBE_UNDER_TEST names another build to measure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "agent_output.h"
#include "child_process.h"
#include "ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildOptions;
using testsupport::TempDir;
using testsupport::TestConn;
using testsupport::WsTestServer;

// A config.json for `url` with reconnection on, one second apart at most.
std::string ReconnectingConfig(const std::string& url) {
  return R"({"domain":{"apiKey":"hostile-key"},"central":{"url":")" + url +
         R"(","entryPoints":{},"reconnect":{"enabled":true,"maxDelay":"1s"}}})";
}

constexpr long kCeilingKiB = 1 << 20;

std::string AgentBinary() {
  const char* other = std::getenv("PROBE_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : PROBE_BIN;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 once it is gone.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A working directory with logging.json (console lines on standard error),
// a route tool for the loopback interface and conf/config.json.
class Home {
 public:
  explicit Home(const std::string& url) {
    dir_.Write("logging.json",
               R"({"level":"debug","encoding":"console","encoderConfig":{"messageKey":"msg",)"
               R"("levelKey":"level","levelEncoder":"capital"},"outputPaths":["stderr"],)"
               R"("errorOutputPaths":["stderr"]})");
    testsupport::WriteLoopbackRoute(dir_);
    Config(R"({"domain":{"apiKey":"hostile-key"},"central":{"url":")" + url +
           R"(","entryPoints":{}}})");
  }
  void Config(const std::string& json) const { Write("config.json", json); }
  void Write(const std::string& name, const std::string& content) const {
    dir_.Write("conf/" + name, content, 0600);
  }
  std::string Path(const std::string& rel) const { return (dir_ / rel); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// One run of the agent in a Home, under GNU time, watched: past the memory
// ceiling it is killed.
class AgentRun {
 public:
  // `wrapper` is a shell line ending in "exec" that the run goes through.
  explicit AgentRun(const Home& home, const std::map<std::string, std::string>& env = {},
                    const std::string& wrapper = "")
      : peak_file_(home.Path("peak")), started_(std::chrono::steady_clock::now()) {
    ChildOptions options;
    options.cwd = home.dir().path();
    options.env = env;
    options.env["PATH"] = home.Path("bin") + ":" + std::string(std::getenv("PATH"));
    std::vector<std::string> argv = {"/usr/bin/time", "-f",          "%M",          "-o",
                                     peak_file_,      AgentBinary(), "-config-dir", "conf"};
    if (!wrapper.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", wrapper + " \"$@\"", "sh"});
    child_ = std::make_unique<Child>(argv, options);
  }

  // A test that stops early must not leave the agent running: the child is
  // GNU time, and killing it alone would orphan the agent.
  ~AgentRun() {
    if (Ended()) return;
    if (const pid_t pid = Pid(); pid > 0) ::kill(pid, SIGKILL);
    child_->Wait(5s);
  }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  std::string Error() { return child_->Error(); }
  bool Ended() { return child_->Wait(0ms).has_value(); }

  // Waits up to `timeout` for `text` to appear `times` times on standard
  // error; fails when the agent ends or is killed first.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      child_->WaitForError(text, 20ms);
      if (testsupport::Count(child_->Error(), text) >= times) return true;
      if (Ended() || OverCeiling()) return false;
    }
    return false;
  }

  // The agent's next connection to `server`, watched the same way.
  std::shared_ptr<TestConn> Accept(WsTestServer& server, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (auto conn = server.Accept(50ms)) return conn;
      child_->WaitForError("\x01", 0ms);  // keeps its output flowing
      if (Ended() || OverCeiling()) return nullptr;
    }
    return nullptr;
  }

  // The agent's resident memory now, in KiB; -1 once it has ended.
  long ResidentKiB() { return StatusKiB(Pid(), "VmRSS"); }

  // Ends the agent with SIGTERM (unless it has ended) and prints the figures.
  int Finish(const std::string& attack) {
    const auto signalled = std::chrono::steady_clock::now();
    if (const pid_t pid = Pid(); pid > 0) ::kill(pid, SIGTERM);
    const auto st = child_->Wait(30s);
    stop_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    status_ = st ? Child::ExitCode(*st) : -1;
    std::printf("[hostile] %s: status=%d VmHWM=%ld KiB after %.2f s\n", attack.c_str(), status_,
                PeakKiB(), seconds);
    return status_;
  }

  // How long the agent took to end after Finish's SIGTERM.
  double StopSeconds() const { return stop_seconds_; }

  // The agent's peak resident memory in KiB, once it has ended.
  long PeakKiB() const {
    std::ifstream in(peak_file_);
    long kib = -1;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] >= '0' && line[0] <= '9') kib = std::stol(line);
    }
    return kib;
  }

 private:
  // The agent itself: the child of GNU time.
  pid_t Pid() {
    if (pid_ > 0) return pid_;
    const pid_t time = child_->pid();
    for (int i = 0; i < 400 && pid_ <= 0 && !Ended(); ++i) {
      std::ifstream in("/proc/" + std::to_string(time) + "/task/" + std::to_string(time) +
                       "/children");
      if (!(in >> pid_)) std::this_thread::sleep_for(5ms);
    }
    return pid_;
  }

  bool OverCeiling() {
    if (ResidentKiB() <= kCeilingKiB) return false;
    std::printf("[hostile]   resident memory passed 1 GiB: killed\n");
    ::kill(Pid(), SIGKILL);
    child_->Wait(5s);
    return true;
  }

  std::string peak_file_;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<Child> child_;
  pid_t pid_ = -1;
  int status_ = -1;
  double stop_seconds_ = -1;
};

// Runs `flood` on the next connection to `server`, on a thread of its own
// that outlives the agent's reading.
class Flood {
 public:
  Flood(WsTestServer& server, std::function<void(TestConn&)> flood) {
    thread_ = std::thread([&server, flood = std::move(flood)] {
      if (auto conn = server.Accept(10s)) flood(*conn);
    });
  }
  ~Flood() { thread_.join(); }

 private:
  std::thread thread_;
};

// A sanitizer's shadow memory makes every resident figure meaningless, and
// its allocator cannot run under a small address-space limit.
#if defined(NIMBREL_SANITIZED)
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "memory figures mean nothing under a sanitizer"
#define EXPECT_PEAK_BELOW(agent, kib) (void)(agent)
#else
#define SKIP_WHEN_SANITIZED() (void)0
// Tests whose behaviour holds under a sanitizer too check their memory
// figure only where it means something.
#define EXPECT_PEAK_BELOW(agent, kib) EXPECT_LT((agent).PeakKiB(), (kib))
#endif

TEST(HostileServer, EndlessMessageEndsTheReaderAtTheLimit) {
  SKIP_WHEN_SANITIZED();
  WsTestServer server;
  Home home(server.Url("/"));
  AgentRun agent(home);
  {
    // A text frame without FIN, then 1 MiB continuation frames, up to 8 GiB:
    // once the agent stops reading (or is gone) the writes fail fast.
    Flood flood(server, [](TestConn& c) {
      const std::string chunk(1 << 20, 'x');
      c.SendFrame(false, 1, "[");
      for (int i = 0; i < 8192; ++i) c.SendFrame(false, 0, chunk);
    });
    EXPECT_TRUE(agent.WaitFor("Client: Reader error[websocket: read limit exceeded]", 30s))
        << agent.Error().substr(0, 2000);
    EXPECT_FALSE(agent.Ended()) << "the agent stays up";
    EXPECT_EQ(agent.Finish("endless continuation frames"), 0);
  }
  EXPECT_PEAK_BELOW(agent, 64 << 10);
}

TEST(HostileServer, MemoryGoesBackAfterALargeMessage) {
  SKIP_WHEN_SANITIZED();
  WsTestServer server;
  Home home(server.Url("/"));
  AgentRun agent(home);
  std::atomic<long> before{-1};
  {
    // The agent's resident memory once connected; then a message of 15 MiB,
    // one as large in 240 fragments with a method name of that size, and a
    // small one.
    Flood flood(server, [&](TestConn& c) {
      std::this_thread::sleep_for(300ms);
      before = agent.ResidentKiB();
      const std::string big(15 << 20, 'b');
      c.SendText(R"({"method":"X.big","params":[")" + big + R"("]})");
      c.SendFragmented(1, R"({"method":")" + big + R"("})", 240);
      c.SendText(R"({"method":"X.small"})");
    });
  }
  ASSERT_TRUE(agent.WaitFor("Client: messageType:1", 30s, 3)) << agent.Error().substr(0, 2000);
  std::this_thread::sleep_for(300ms);
  const long after = agent.ResidentKiB();
  std::printf("[hostile]   VmRSS once connected %ld KiB, after the messages %ld KiB\n",
              before.load(), after);
  EXPECT_EQ(agent.Finish("two messages of 15 MiB"), 0);
  EXPECT_LT(after - before, 8 << 10);
}

TEST(HostileHost, EndlessReleaseFilesReadAsUnreadable) {
  SKIP_WHEN_SANITIZED();
  WsTestServer server;
  Home home(server.Url("/"));
  std::filesystem::create_directories(home.Path("host/proc/sys/kernel"));
  std::filesystem::create_directories(home.Path("host/etc"));
  for (const char* link : {"host/proc/sys/kernel/osrelease", "host/etc/os-release"}) {
    std::filesystem::create_symlink("/dev/zero", home.Path(link));
  }
  AgentRun agent(home, {{"HOST_PROC", home.Path("host/proc")},
                        {"HOST_ETC", home.Path("host/etc")},
                        {"HOST_SYS", home.Path("host/sys")}});
  // Registration goes ahead without the fields those files would give.
  auto conn = agent.Accept(server, 30s);
  EXPECT_NE(conn, nullptr) << agent.Error().substr(0, 2000);
  if (conn) {
    EXPECT_FALSE(conn->request().Get("Nimbrel-NoAuth-Regist").empty());
  }
  EXPECT_EQ(agent.Finish("os-release and osrelease linked to /dev/zero"), 0);
  EXPECT_PEAK_BELOW(agent, 64 << 10);
}

TEST(HostileHost, EndlessRouteToolCountsAsFailed) {
  WsTestServer server;
  Home home(server.Url("/"));
  home.dir().Write("bin/route",
                   "#!/bin/sh\nexec /usr/bin/yes '0.0.0.0 127.0.0.1 0.0.0.0 UG 0 0 0 lo'\n", 0755);
  home.dir().Write("bin/ip", "#!/bin/sh\necho 'default via 127.0.0.1 dev lo'\n", 0755);
  AgentRun agent(home);
  // The route tool is stopped at the limit and ip answers instead.
  auto conn = agent.Accept(server, 30s);
  EXPECT_NE(conn, nullptr) << agent.Error().substr(0, 2000);
  if (conn) {
    EXPECT_FALSE(conn->request().Get("Nimbrel-NoAuth-Regist").empty());
  }
  EXPECT_EQ(agent.Finish("route printing forever"), 0);
  EXPECT_PEAK_BELOW(agent, 64 << 10);
}

TEST(HostileHost, AllocationFailureAtStartIsAClearEnd) {
  SKIP_WHEN_SANITIZED();
  Home home("ws://127.0.0.1:9/");
  // A configuration document of 2 GiB (sparse: it costs no disk) read under
  // an address space limit of 256 MiB.
  { std::ofstream(home.Path("conf/config.json"), std::ios::trunc); }
  std::filesystem::resize_file(home.Path("conf/config.json"), std::uintmax_t{2} << 30);
  AgentRun agent(home, {}, "ulimit -v 262144; exec");
  agent.WaitFor("\x01", 20s);
  EXPECT_TRUE(agent.Ended());
  EXPECT_EQ(agent.Finish("allocation failure at start"), 2);
  EXPECT_NE(agent.Error().find("Probe: out of memory"), std::string::npos) << agent.Error();
}

std::string AliasBomb() {
  std::string bomb = "{a: &a [x, x, x, x, x, x, x, x, x]";
  for (char level = 'b'; level <= 'i'; ++level) {
    bomb += std::string(", ") + level + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) bomb += std::string(i ? ", *" : "*") + char(level - 1);
    bomb += "]";
  }
  return bomb + "}";
}

TEST(HostileOperator, AliasBombInAnOverrideIsAnUndecodableValue) {
  Home home("ws://127.0.0.1:9/");
  const auto started = std::chrono::steady_clock::now();
  AgentRun agent(home, {{"_CENTRAL_ENTRYPOINTS", AliasBomb()}});
  agent.WaitFor("\x01", 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(agent.Ended());
  EXPECT_EQ(agent.Finish("nine levels of YAML aliases in _CENTRAL_ENTRYPOINTS"), 2);
  EXPECT_LT(took, 1s);
  EXPECT_NE(agent.Error().find("Probe: config is not valid error[yaml: document too large once "
                               "its aliases are expanded]"),
            std::string::npos)
      << agent.Error().substr(0, 2000);
  EXPECT_PEAK_BELOW(agent, 64 << 10);
}

TEST(HostileOperator, LeftoversOfKilledSavesGoAtTheNextStart) {
  WsTestServer server;
  Home home(server.Url("/"));
  const std::vector<std::string> leftovers = {".noauthprobe.json.tmp-Kill01",
                                              ".probe.json.tmp-Kill02"};
  for (const auto& name : leftovers) home.Write(name, R"({"tempKey":"left-behind"})");
  AgentRun agent(home);
  EXPECT_NE(agent.Accept(server, 10s), nullptr) << agent.Error();
  int left = 0;
  for (const auto& name : leftovers) left += std::filesystem::exists(home.Path("conf/" + name));
  std::printf("[hostile]   leftovers after the start: %d of %zu\n", left, leftovers.size());
  EXPECT_EQ(agent.Finish("temporary files of killed saves"), 0);
  EXPECT_EQ(left, 0);
}

TEST(HostileOperator, ControlCharactersInAStoredKeyDoNotReachTheHeader) {
  WsTestServer server;
  Home home(server.Url("/"));
  home.Write("noauthprobe.json", R"({"tempKey":"ab\u0000cd\r\nX-Injected: 1"})");
  AgentRun agent(home);
  auto conn = agent.Accept(server, 10s);
  ASSERT_NE(conn, nullptr) << agent.Error();
  const std::string sent = conn->request().Get("Nimbrel-NoAuth-ID");
  std::printf("[hostile]   Nimbrel-NoAuth-ID sent as %zu bytes, NUL %s, X-Injected %s\n",
              sent.size(), sent.find('\0') == std::string::npos ? "absent" : "present",
              conn->request().Get("X-Injected").empty() ? "absent" : "present");
  EXPECT_EQ(agent.Finish("NUL and CR LF in the stored key"), 0);
  EXPECT_EQ(sent, "ab cd  X-Injected: 1");
  EXPECT_TRUE(conn->request().Get("X-Injected").empty());
}

TEST(HostileOperator, SecretsStayOutOfErrors) {
  const struct {
    const char* name;
    std::string config;
    int status;
    std::string want;
  } cases[] = {
      {"a secret where a record belongs", R"({"domain":"SECRET-api-key"})", 2,
       R"(Probe: config is not valid error[json: cannot decode string into record at line 1, )"
       R"(column 11 (key "domain")])"},
      {"a central URL that does not parse", R"({"central":{"url":"ws://a b/"}})", 1,
       R"(Auth: error: parse "ws://a b/": invalid character " " at offset 6)"},
  };
  for (const auto& c : cases) {
    Home home("");
    home.Config(c.config);
    AgentRun agent(home);
    agent.WaitFor("\x01", 10s);
    EXPECT_TRUE(agent.Ended()) << c.name;
    EXPECT_EQ(agent.Finish(c.name), c.status);
    EXPECT_NE(agent.Error().find(c.want), std::string::npos) << c.name << ": " << agent.Error();
    EXPECT_EQ(agent.Error().find("SECRET"), std::string::npos) << c.name;
  }
}

TEST(HostileOperator, StateIsNotWrittenThroughAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link that belongs to another user";
  Home home("ws://127.0.0.1:9/");
  const std::string victim = home.Path("victim/written-by-the-agent");
  std::filesystem::create_directories(home.Path("victim"));
  const std::string link = home.Path("conf/noauthprobe.json");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
  AgentRun agent(home);
  agent.WaitFor("\x01", 10s);
  EXPECT_TRUE(agent.Ended());
  const bool written = std::filesystem::exists(victim);
  std::printf("[hostile]   the link's target was %s\n", written ? "written" : "left alone");
  EXPECT_EQ(agent.Finish("noauthprobe.json linked by another user"), 1);
  EXPECT_FALSE(written);
  EXPECT_NE(agent.Error().find("is a link owned by uid 4242, neither root nor this user: not "
                               "followed"),
            std::string::npos)
      << agent.Error();
}

// The answer to a registration that hands out a temporary key; other
// handshakes are accepted as they are.
testsupport::HandshakeReply Registered(const testsupport::HandshakeRequest& request) {
  testsupport::HandshakeReply reply;
  if (request.target == "/auth") reply.headers.push_back({"Nimbrel-Set-NoAuth-ID", "temp-key"});
  return reply;
}

std::string Acceptance() {
  return R"({"protocol":"RPC/1.0","method":"NoAuthProbeService.acceptNoAuthProbe",)"
         R"("params":["probe-id"]})";
}

TEST(HostileServer, OversizedHandshakeAnswersAreHandshakeErrorsRetried) {
  // The first answer carries one field past what a field may hold, the
  // second a header past 1 MiB in fields of 1000 bytes; the third is sound.
  std::atomic<int> answers{0};
  WsTestServer server(
      testsupport::ServerOptions{.reply = [&](const testsupport::HandshakeRequest& request) {
        testsupport::HandshakeReply reply = Registered(request);
        const int n = answers++;
        if (n == 0) reply.headers.push_back({"X-Long", std::string(65600, 'l')});
        for (int i = 0; n == 1 && i < 1100; ++i) {
          reply.headers.push_back({"X-Many-" + std::to_string(i), std::string(1000, 'm')});
        }
        return reply;
      }});
  Home home(server.Url("/"));
  home.Config(ReconnectingConfig(server.Url("/")));
  AgentRun agent(home);
  EXPECT_TRUE(agent.WaitFor(
      "Probe: Authenticator error: websocket: handshake response field over 65534 bytes", 30s))
      << agent.Error().substr(0, 3000);
  EXPECT_TRUE(agent.WaitFor(
      "Probe: Authenticator error: websocket: handshake response header over 1048576 bytes", 30s))
      << agent.Error().substr(0, 3000);
  // The third round registers and keeps its key.
  for (int i = 0; i < 3; ++i) EXPECT_NE(agent.Accept(server, 30s), nullptr) << i;
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) {
    stored = home.dir().Read("conf/noauthprobe.json").find("temp-key") != std::string::npos;
    if (!stored) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stored) << agent.Error().substr(0, 3000);
  EXPECT_EQ(agent.Finish("a 65,600-byte header field, then a 1.1 MiB header"), 0);
  EXPECT_PEAK_BELOW(agent, 64 << 10);
}

TEST(HostileServer, OneByteClosePayloadIsAProtocolError) {
  WsTestServer server(testsupport::ServerOptions{.reply = Registered});
  Home home(server.Url("/"));
  AgentRun agent(home);
  auto conn = agent.Accept(server, 30s);
  ASSERT_NE(conn, nullptr) << agent.Error().substr(0, 3000);
  conn->SendFrame(true, 8, "\x03");
  EXPECT_TRUE(
      agent.WaitFor("Client: Reader error[websocket: close frame payload of one byte]", 10s))
      << agent.Error().substr(0, 3000);
  EXPECT_EQ(agent.Error().find("close 1005"), std::string::npos) << agent.Error().substr(0, 3000);
  EXPECT_EQ(agent.Finish("a close frame of one byte"), 0);
}

TEST(HostileServer, CloseReasonCannotForgeLogLines) {
  WsTestServer server(testsupport::ServerOptions{.reply = Registered});
  Home home(server.Url("/"));
  AgentRun agent(home);
  auto conn = agent.Accept(server, 30s);
  ASSERT_NE(conn, nullptr) << agent.Error().substr(0, 3000);
  // A reason that would start a line of its own, coloured and with the
  // rest of the terminal's line erased.
  conn->SendClose(1000, "bye\nERROR\tProbe: forged\x1b[2K\x1b[31m\r");
  const std::string escaped =
      "Client: Reader error[websocket: close 1000 (normal): "
      "bye\\nERROR\tProbe: forged\\u001b[2K\\u001b[31m\\r]";
  EXPECT_TRUE(agent.WaitFor(escaped, 10s)) << agent.Error().substr(0, 3000);
  EXPECT_EQ(agent.Finish("a close reason with a line feed and terminal sequences"), 0);
  EXPECT_EQ(agent.Error().find("\nERROR\tProbe: forged"), std::string::npos);
  EXPECT_EQ(agent.Error().find('\x1b'), std::string::npos);
  EXPECT_EQ(agent.Error().find('\r'), std::string::npos);
}

// A named pipe in `home` for the agent's output streams, shrunk to one
// page. `Fill` stuffs it until it takes no more.
class LogPipe {
 public:
  explicit LogPipe(const Home& home) : path_(home.Path("log.fifo")) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // Read and write: the pipe has a reader (that never reads) from the start.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::fcntl(fd_, F_SETPIPE_SZ, 4096), 4096);
  }
  ~LogPipe() { Close(); }
  void Fill() {
    const std::string block(512, 'f');
    while (::write(fd_, block.data(), block.size()) > 0) {
    }
  }
  // What the pipe holds now.
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A shell line that sends both streams of the rest to the pipe.
  std::string Wrapper() const { return "exec >'" + path_ + "' 2>&1; exec"; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Both streams go to a pipe of one page that nobody reads: full from the
// start, or filled once the agent waits for its acceptance (its threads
// then meet the full pipe with the signals already blocked).
TEST(HostileLog, FullPipeHoldsNeitherTheAcceptanceNorTheShutdown) {
  for (const bool from_start : {true, false}) {
    SCOPED_TRACE(from_start ? "full from the start" : "filled once connected");
    WsTestServer server(testsupport::ServerOptions{.reply = Registered});
    Home home(server.Url("/"));
    LogPipe pipe(home);
    if (from_start) pipe.Fill();
    AgentRun agent(home, {}, pipe.Wrapper());
    std::shared_ptr<TestConn> admission;
    for (int i = 0; i < 600 && !admission && !agent.Ended(); ++i) {
      if (!from_start) pipe.Drain();
      admission = server.Accept(50ms);
    }
    if (!from_start) {
      std::this_thread::sleep_for(300ms);  // the registration's own lines
      pipe.Drain();
      pipe.Fill();
    }
    EXPECT_NE(admission, nullptr);
    // The acceptance is processed: the probe connections open.
    std::shared_ptr<TestConn> probe, metrics;
    if (admission) {
      admission->SendText(Acceptance());
      probe = agent.Accept(server, 20s);
      metrics = agent.Accept(server, 20s);
    }
    EXPECT_NE(probe, nullptr);
    EXPECT_NE(metrics, nullptr);
    if (probe) {
      EXPECT_EQ(probe->request().target, "/probe");
    }
    const int status = agent.Finish(std::string("both streams into a pipe nobody reads, ") +
                                    (from_start ? "full from the start" : "filled once connected"));
    std::printf("[hostile]   the SIGTERM took %.2f s\n", agent.StopSeconds());
    EXPECT_EQ(status, 0);
    EXPECT_LT(agent.StopSeconds(), 5.0);
    // Nothing of the agent's got in once the pipe was full: behind the
    // first block of filler there is filler alone.
    const std::string held = pipe.Drain();
    const size_t filler = held.find(std::string(512, 'f'));
    EXPECT_NE(filler, std::string::npos);
    EXPECT_EQ(held.find_first_not_of('f', filler), std::string::npos) << held;
  }
}

TEST(HostileLog, PipeWhoseReaderLeftDropsLinesAndTheAgentGoesOn) {
  WsTestServer server(testsupport::ServerOptions{.reply = Registered});
  Home home(server.Url("/"));
  LogPipe pipe(home);
  AgentRun agent(home, {}, pipe.Wrapper());
  auto admission = agent.Accept(server, 30s);
  ASSERT_NE(admission, nullptr);
  std::this_thread::sleep_for(300ms);
  const std::string before = pipe.Drain();
  EXPECT_NE(before.find("Version: 1.0.0"), std::string::npos) << before;
  // The reader goes, as journald does when it restarts; the next lines meet
  // a broken pipe.
  pipe.Close();
  admission->SendText(Acceptance());
  EXPECT_NE(agent.Accept(server, 30s), nullptr) << "the probe connection opens";
  EXPECT_FALSE(agent.Ended());
  EXPECT_EQ(agent.Finish("both streams into a pipe whose reader left"), 0);
  EXPECT_LT(agent.StopSeconds(), 5.0);
}

// The first line of `text` that starts with `prefix`, without it.
std::string FirstLine(const std::string& text, const std::string& prefix) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, prefix.size(), prefix) == 0) {
      return text.substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end + 1;
  }
  return "(none)";
}

// Runs the agent as an otherwise unused user whose processes and threads
// are limited, GNU time among them: root is exempt from the limit, so the
// run drops to that user. Each case stops a different thread: the
// background task; the admission connection's reader (a stored key skips
// the registration and the programs it starts); the metrics connection's
// reader, once the admission's and the probe connection's run.
TEST(HostileHost, ThreadLimitIsAnErrorNeverAnAbort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  SKIP_WHEN_SANITIZED();
  const struct {
    int limit;
    bool stored_key;
    bool accepted;
    const char* want;
  } cases[] = {
      {2, false, false, "Probe: error: background task: Resource temporarily unavailable"},
      {3, true, false,
       "Probe: Authenticator error: reader thread: Resource temporarily unavailable"},
      {5, true, true, "Probe: error: reader thread: Resource temporarily unavailable"},
  };
  uid_t user = 4243;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A user of its own for each run: what is left of the one before
    // counts for nobody else.
    const std::string uid = std::to_string(user++);
    WsTestServer server(testsupport::ServerOptions{.reply = Registered});
    Home home(server.Url("/"));
    home.Config(ReconnectingConfig(server.Url("/")));
    if (c.stored_key) home.Write("noauthprobe.json", R"({"tempKey":"temp-key"})");
    const std::string tree = home.dir().path();
    ASSERT_EQ(std::system(("chown -R " + uid + ":" + uid + " '" + tree + "'").c_str()), 0);
    AgentRun agent(home, {},
                   "exec prlimit --nproc=" + std::to_string(c.limit) + " setpriv --reuid=" + uid +
                       " --regid=" + uid + " --clear-groups");
    if (c.accepted) {
      auto admission = agent.Accept(server, 30s);
      ASSERT_NE(admission, nullptr) << agent.Error().substr(0, 3000);
      admission->SendText(Acceptance());
    }
    // The failed start is reported once and tried again, as a connection
    // that could not be made would be.
    const bool failed = agent.WaitFor(c.want, 20s);
    const bool retried = agent.WaitFor("Probe: reconnecting in ", 20s);
    const int status =
        agent.Finish("at most " + std::to_string(c.limit) + " tasks for the user, key " +
                     (c.stored_key ? "stored" : "none") + (c.accepted ? ", accepted" : ""));
    std::printf("[hostile]   first error: %s\n", FirstLine(agent.Error(), "ERROR\t").c_str());
    EXPECT_TRUE(failed) << agent.Error().substr(0, 3000);
    EXPECT_TRUE(retried) << agent.Error().substr(0, 3000);
    EXPECT_EQ(status, 0) << agent.Error().substr(0, 3000);
  }
}

}  // namespace
