// Drives the built central-sim through its command line, its output lines and
// a small WebSocket client, as the agent's end-to-end tests will.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "central/api/module/module.h"
#include "temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace module = central::api::module;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two names differ in case as well as in verb, "NoAuth" against "Noauth". They are matched
// letter for letter against the server's messages, so neither spelling can be evened out here
// alone.
constexpr char kAccept[] = "NoAuthProbeService.acceptNoAuthProbe";
constexpr char kDeny[] = "NoAuthProbeService.denyNoauthProbe";

// The simulator as a child process with its standard input and output on pipes.
class Sim {
 public:
  // Returns once the child has printed its listening line, so a test can connect straight away.
  // Port 0 lets the system choose a free port. The fixed options go in front of the caller's, so a
  // test that passes its own --listen puts it later on the command line.
  explicit Sim(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads from in[0] and writes to out[1]. It must drop the two opposite ends: if it
    // kept in[1], its own standard input could not reach end of file when the test closes its
    // side.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), {CENTRAL_SIM_PATH, "--listen", "127.0.0.1:0"});
    // The array holds pointers into the strings of args, so args must not change between this loop
    // and the spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, CENTRAL_SIM_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // This process has given up its copy of the output pipe's write end. That lets read report end
    // of file once the child is gone, instead of waiting for a writer that is the test itself.
    stdin_ = in[1];
    stdout_ = out[0];
    const std::string first = NextLine();
    std::smatch m;
    if (std::regex_match(first, m,
                         std::regex(R"((?:\d+\.\d{6} )?listening wss?://127\.0\.0\.1:(\d+))"))) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
    }
    // A constructor cannot use ASSERT, so on a missing or odd first line the failure is recorded,
    // port_ stays 0 and the test body still runs.
    EXPECT_NE(port_, 0) << "first line: " << first;
  }

  ~Sim() {
    // Covers tests that leave early through an ASSERT as well as those that never call Stop. Wait
    // sets pid_ to -1 after reaping the child, and the check matters because kill with -1 would
    // address every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdin_);
    ::close(stdout_);
  }

  uint16_t port() const { return port_; }

  // The next output line, or "" when none comes in time.
  std::string NextLine(std::chrono::milliseconds timeout = 5000ms) {
    // The deadline is fixed once, so output that trickles in without a line end cannot stretch the
    // wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // One read may bring several lines or part of one. Complete lines are served from the buffer
      // before the time is looked at, and an unfinished rest stays there for the next call.
      if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        seen_.push_back(line);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd fd{stdout_, POLLIN, 0};
      // Timeout, poll error, end of file and an empty output line all come back as "", so callers
      // cannot tell them apart.
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Skips lines until one matches; returns its captures, or nothing.
  std::optional<std::smatch> WaitFor(const std::string& pattern,
                                     std::chrono::milliseconds timeout = 5000ms) {
    // The pattern has to match the whole line, hence the trailing ".*" in many tests. Lines that
    // do not match are used up, so successive waits must follow the order in which the server
    // prints: a line skipped by one call is not found by a later one.
    const std::regex re(pattern);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      // A match holds iterators into the string it was made from and is handed to the caller. Each
      // line therefore gets its own heap string, which stays in place when lines_ grows and lives
      // as long as the Sim.
      auto line = std::make_shared<std::string>(
          NextLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
      if (line->empty()) continue;
      lines_.push_back(line);  // the match refers into the line
      std::smatch m;
      if (std::regex_match(*line, m, re)) return m;
    }
    // The failure is recorded here, with the output so far. Callers wrap the call in ASSERT_TRUE
    // to stop the test before they use a missing match.
    ADD_FAILURE() << "no line matching " << pattern << "; saw:\n" << Seen();
    return std::nullopt;
  }

  // Holds the lines already handed out by NextLine, not what still sits in the pipe or buffer. A
  // check that some text is absent thus covers the output read up to that moment.
  std::string Seen() const {
    std::string all;
    for (const auto& l : seen_) all += l + "\n";
    return all;
  }

  // The server takes one command per line. The ASSERT leaves this method only; the calling test
  // goes on after a failed write.
  void Command(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Sends the signal and returns the exit status, or -1 when it did not exit normally.
  int Stop(int signal) {
    // Signal 0 sends nothing and just waits, for a child that was told to end in another way, such
    // as by the "quit" command.
    if (signal != 0) ::kill(pid_, signal);
    return Wait();
  }

  // Returns the exit status, -1 when a signal ended the child, or -2 when it is still running
  // after five seconds. In the last case pid_ is kept, so the destructor can still kill it.
  int Wait() {
    int status = 0;
    const auto deadline = Clock::now() + 5s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -2;
      ::usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  uint16_t port_ = 0;
  std::string buffer_;
  std::vector<std::string> seen_;
  std::vector<std::shared_ptr<std::string>> lines_;
};

// A minimal WebSocket client that runs its own io_context on the calling
// thread, one operation at a time, each with a deadline.
template <class Stream>
class BasicClient {
 public:
  // The arguments go to the WebSocket stream after the io_context: none for plain TCP, the
  // ssl::context for TLS. They bind as lvalue references, so a temporary cannot be passed.
  template <class... Args>
  explicit BasicClient(Args&... args) : ws_(io_, args...) {}

  struct Handshake {
    beast::error_code error;
    int status = 0;
    std::map<std::string, std::string> headers;
  };

  // Goes through TCP connect, TLS where the stream has it, and the WebSocket upgrade. Each stage
  // gets the full timeout anew. A failure before the upgrade returns with status 0 and no headers,
  // while a refused upgrade sets error and still fills in the server's status and headers.
  Handshake Open(uint16_t port, const std::string& path,
                 const std::map<std::string, std::string>& headers,
                 std::chrono::milliseconds timeout = 5000ms) {
    Handshake out;
    out.error = Await(
        [&](auto done) {
          beast::get_lowest_layer(ws_).async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done);
        },
        timeout);
    if (out.error) return out;
    // Decided at compile time, because a plain tcp_stream has no async_handshake and the call
    // would not compile for it.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      out.error = Await(
          [&](auto done) { ws_.next_layer().async_handshake(ssl::stream_base::client, done); },
          timeout);
      if (out.error) return out;
    }
    // The decorator runs when the upgrade request is built, so it must be set before
    // async_handshake. It keeps its own copy of the headers.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    out.error =
        Await([&](auto done) { ws_.async_handshake(res, "127.0.0.1", path, done); }, timeout);
    // Copied whether or not the upgrade succeeded, since refusal tests need the status of an
    // answer that came with an error. After a timeout the value says nothing about the server, so
    // look at error first.
    out.status = static_cast<int>(res.result_int());
    // The map compares names with case, unlike HTTP, so tests find a header only in the spelling
    // the server sent. Of a repeated header the last value stays.
    for (const auto& field : res)
      out.headers[std::string(field.name_string())] = std::string(field.value());
    return out;
  }

  // The next message, or the error that ended the wait.
  std::pair<beast::error_code, std::string> Read(std::chrono::milliseconds timeout = 5000ms) {
    // async_read appends to the buffer, so the previous message is dropped first; otherwise two
    // messages would come back as one text.
    buffer_.consume(buffer_.size());
    const beast::error_code ec = Await([&](auto done) { ws_.async_read(buffer_, done); }, timeout);
    return {ec, beast::buffers_to_string(buffer_.data())};
  }

  websocket::close_reason CloseReason() const { return ws_.reason(); }

 private:
  // Turns one asynchronous operation into a blocking call: init starts it with a handler that
  // stores the error code and ignores further arguments such as a byte count. A timeout costs the
  // connection, so a client whose read timed out cannot be used again.
  template <class Init>
  beast::error_code Await(Init init, std::chrono::milliseconds timeout) {
    std::optional<beast::error_code> result;
    init([&](beast::error_code ec, auto&&...) { result = ec; });
    // An io_context that ran out of work in the previous call counts as stopped, and would return
    // at once without running the new handler.
    io_.restart();
    const auto deadline = Clock::now() + timeout;
    while (!result && Clock::now() < deadline) io_.run_one_until(deadline);
    if (result) return *result;
    // Closing the socket makes the pending operation finish with an error. Its handler refers to
    // the local result, and the operation to the caller's buffers, so this function must not
    // return until the handler has run; the loop below waits for that.
    beast::get_lowest_layer(ws_).socket().close();
    io_.restart();
    while (!result) io_.run_one();
    return asio::error::timed_out;
  }

  // Declared before ws_, which is built on it: members are constructed in this order and destroyed
  // in reverse, so the context outlives the stream.
  asio::io_context io_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
};
using Client = BasicClient<beast::tcp_stream>;

// Packs three bytes into 24 bits and writes them as four letters, with "=" for missing bytes. For
// "ab" the bits are 0x616200, the indexes 24, 22 and 8, and the result "YWI=". Empty input gives
// an empty string.
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    // char may be signed, and without the cast a byte from 0x80 up would spread its sign over the
    // higher bits.
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The record of a payload as the agent builds it, through the agent's own
// writer: the description travels as JSON text.
module::NoAuthProbe Record(const std::string& api_key = "secret-key-1234abcd") {
  // The host name, platform, interface and gateway set here come back in the server's "registered"
  // line, and the default key ends in "abcd", which is the part the server shows. Changing them
  // breaks the expectations in the tests.
  module::NoAuthProbeDescription description;
  description.Host = {"web-1", "linux", "debian", "debian", "12.4", "6.1.0-17-amd64", "c0ffee"};
  description.Network = {"eth0", "10.0.0.5/24", "10.0.0.1", "52:54:00:12:34:56"};
  module::NoAuthProbe record;
  record.Description = module::ToJSON(description);
  record.APIKey = api_key;
  return record;
}

// The value of the registration header: the record as JSON, then Base64, so the description ends
// up as JSON text inside JSON.
std::string Payload(const std::string& api_key = "secret-key-1234abcd") {
  return Base64(module::ToJSON(Record(api_key)));
}

// Written out by hand because tests compare the message byte for byte, member order and final
// newline included. With no parameters the "params" member is left out altogether, not sent as an
// empty list.
std::string AcceptText(const std::vector<std::string>& params) {
  json::array list(params.begin(), params.end());
  std::string out = std::string(R"({"protocol":"RPC/1.0","method":")") + kAccept + "\"";
  if (!params.empty()) out += ",\"params\":" + json::serialize(list);
  return out + "}\n";
}

// Registers and returns the temporary key the server handed out.
std::string Register(Client& client, Sim& sim) {
  // The client stays open afterwards, as the verdict arrives on this same connection. A missing
  // key header shows up as an empty string, which fails the pattern of 32 hex digits.
  auto hs = client.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-Regist", Payload()}});
  EXPECT_FALSE(hs.error) << hs.error.message();
  EXPECT_EQ(hs.status, 101);
  std::string key = hs.headers["Nimbrel-Set-NoAuth-ID"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
  return key;
}

// Reads the acceptance and returns the probe identifier it carries.
std::string ReadAcceptance(Client& client) {
  auto [ec, text] = client.Read();
  EXPECT_FALSE(ec) << ec.message();
  const json::value v = json::parse(text);
  // A message without a first parameter makes at() throw, which fails the test. Building the whole
  // text again from the identifier then proves that it is the only parameter and that nothing else
  // was added.
  std::string id(v.at("params").at(0).as_string());
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(text, AcceptText({id}));
  return id;
}

TEST(CentralSim, RegistrationAcceptanceAndProbeConnections) {
  Sim sim({"--accept-after", "0"});
  Client admission;
  const std::string key = Register(admission, sim);
  auto registered = sim.WaitFor("registered (\\S+) (.*)");
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)[1], key);
  EXPECT_EQ(
      (*registered)[2],
      R"(host="web-1" platform="debian" interface="eth0" gateway="10.0.0.1" apiKey="****abcd")");
  // Both checks cover the lines read so far, including the registration line, where the key must
  // appear only as its last four characters.
  EXPECT_EQ(sim.Seen().find("secret"), std::string::npos);
  EXPECT_EQ(sim.Seen().find("warning"), std::string::npos);

  const std::string id = ReadAcceptance(admission);
  ASSERT_TRUE(sim.WaitFor("accepted " + key + " " + id));

  // The temporary key is not a probe identifier.
  Client wrong;
  // The temporary key is good for /auth alone; the probe endpoints want the identifier from the
  // acceptance.
  EXPECT_EQ(wrong.Open(sim.port(), "/probe", {{"Nimbrel-Probe-Key", key}}).status, 401);

  Client probe, metrics;
  auto hs = probe.Open(sim.port(), "/probe", {{"Nimbrel-Probe-Key", id}});
  EXPECT_EQ(hs.status, 101) << hs.error.message();
  ASSERT_TRUE(sim.WaitFor("probe connected " + id));
  // The metrics endpoint is reached as /api/metrics here and as /metrics in other tests; both
  // paths must work.
  hs = metrics.Open(sim.port(), "/api/metrics", {{"Nimbrel-Probe-Key", id}});
  EXPECT_EQ(hs.status, 101) << hs.error.message();
  ASSERT_TRUE(sim.WaitFor("metrics connected " + id));

  // Quiet connections stay open: the wait ends by our deadline, not by a close.
  EXPECT_EQ(probe.Read(300ms).first, asio::error::timed_out);
  EXPECT_EQ(admission.Read(300ms).first, asio::error::timed_out);

  // A later start reconnects with the key and hears the same verdict again.
  Client again;
  // Needs a new client, since the timed-out read above closed the first one. The server must
  // recognise the old key and not issue another.
  hs = again.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-ID", key}});
  EXPECT_EQ(hs.status, 101);
  EXPECT_EQ(hs.headers.count("Nimbrel-Set-NoAuth-ID"), 0u);
  EXPECT_EQ(ReadAcceptance(again), id);
}

TEST(CentralSim, RefusedHandshakes) {
  Sim sim({});
  struct Case {
    std::string path;
    std::map<std::string, std::string> headers;
    int status;
  };
  // Missing or unreadable registration data gives 400, a key or identifier the server does not
  // know gives 401, even when empty or absent on /probe, and an unknown path gives 404. The last
  // two 400 rows decode as Base64 but fail as JSON, first in the record and then in the
  // description within it.
  const Case cases[] = {
      {"/auth", {}, 400},
      {"/auth", {{"Nimbrel-NoAuth-ID", "never-issued"}}, 401},
      {"/auth", {{"Nimbrel-NoAuth-ID", ""}}, 401},
      {"/auth", {{"Nimbrel-NoAuth-Regist", "not base64!"}}, 400},
      {"/auth", {{"Nimbrel-NoAuth-Regist", Base64("{\"description\":")}}, 400},
      {"/auth", {{"Nimbrel-NoAuth-Regist", Base64(R"({"description":"not json"})")}}, 400},
      {"/probe", {{"Nimbrel-Probe-Key", "never-issued"}}, 401},
      {"/probe", {}, 401},
      {"/metrics", {{"Nimbrel-Probe-Key", "never-issued"}}, 401},
      {"/elsewhere", {}, 404},
  };
  for (const Case& c : cases) {
    Client client;
    auto hs = client.Open(sim.port(), c.path, c.headers);
    // This error means a proper HTTP answer without an upgrade, so a server that just drops the
    // connection would fail here.
    EXPECT_EQ(hs.error, websocket::error::upgrade_declined) << c.path;
    EXPECT_EQ(hs.status, c.status) << c.path;
    ASSERT_TRUE(sim.WaitFor("refused " + c.path + " " + std::to_string(c.status) + " .*"));
  }
  // Nothing of this was registered.
  sim.Command("list");
  ASSERT_TRUE(sim.WaitFor("no pending registrations"));
}

TEST(CentralSim, DenialIsSentAndRepeatedOnReconnect) {
  Sim sim({"--deny-after", "0"});
  Client admission;
  const std::string key = Register(admission, sim);
  const std::string deny = std::string(R"({"protocol":"RPC/1.0","method":")") + kDeny + "\"}\n";
  auto [ec, text] = admission.Read();
  EXPECT_FALSE(ec);
  EXPECT_EQ(text, deny);
  ASSERT_TRUE(sim.WaitFor("denied " + key));

  Client again;
  // A denied key is still a known key: the upgrade succeeds and the denial comes as a message,
  // where an unknown key would get 401.
  EXPECT_EQ(again.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-ID", key}}).status, 101);
  EXPECT_EQ(again.Read().second, deny);
}

TEST(CentralSim, OperatorCommands) {
  Sim sim({});
  Client first, second, quiet;
  const std::string a = Register(first, sim);
  const std::string b = Register(second, sim);
  const std::string c = Register(quiet, sim);
  // Also uses up the registration lines of the first two clients, which were printed earlier.
  ASSERT_TRUE(sim.WaitFor("registered " + c + " .*"));

  // Without an automatic mode nothing is decided until the operator says so.
  // (A read that times out gives up its connection, hence a client of its own.)
  EXPECT_EQ(quiet.Read(300ms).first, asio::error::timed_out);
  sim.Command("list");
  // A set, so the test does not depend on the order in which the server lists the registrations.
  std::set<std::string> listed;
  for (int i = 0; i < 3; ++i) {
    auto m = sim.WaitFor("pending (\\S+) host=\"web-1\" .*");
    ASSERT_TRUE(m);
    listed.insert((*m)[1]);
  }
  EXPECT_EQ(listed, (std::set<std::string>{a, b, c}));

  sim.Command("accept " + a);
  const std::string id = ReadAcceptance(first);
  sim.Command("deny " + b);
  EXPECT_EQ(json::parse(second.Read().second).at("method").as_string(), kDeny);
  sim.Command("list");
  ASSERT_TRUE(sim.WaitFor("pending " + c + " .*"));
  // This client's connection is already gone, yet its registration is still pending and can be
  // decided.
  sim.Command("deny " + c);
  sim.Command("list");
  ASSERT_TRUE(sim.WaitFor("no pending registrations"));

  // Denying an accepted probe revokes its identifier.
  Client probe;
  EXPECT_EQ(probe.Open(sim.port(), "/probe", {{"Nimbrel-Probe-Key", id}}).status, 101);
  sim.Command("deny " + a);
  // Commands travel through the pipe and handshakes through a socket, with no order between them.
  // Waiting for this line makes sure the denial has taken effect before the next client tries the
  // identifier.
  ASSERT_TRUE(sim.WaitFor("denied " + a));
  Client later;
  EXPECT_EQ(later.Open(sim.port(), "/probe", {{"Nimbrel-Probe-Key", id}}).status, 401);

  sim.Command("accept no-such-key");
  ASSERT_TRUE(sim.WaitFor("error: unknown key no-such-key"));
  sim.Command("frobnicate");
  ASSERT_TRUE(sim.WaitFor("error: unknown command .*"));
  sim.Command("quit");
  EXPECT_EQ(sim.Stop(0), 0);
}

TEST(CentralSim, AcceptanceShapes) {
  struct Case {
    std::vector<std::string> args;
    // A function, because the identifier is not known until the server has accepted.
    std::function<std::vector<std::string>(const std::string& id)> params;
  };
  const Case cases[] = {
      {{"--accept-params", "extra", "--accept-params", "a<b>&c"},
       [](const std::string& id) {
         return std::vector<std::string>{id, "extra", "a<b>&c"};
       }},
      {{"--accept-without-id"}, [](const std::string&) { return std::vector<std::string>{}; }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--accept-after", "0"});
    Sim sim(args);
    Client admission;
    const std::string key = Register(admission, sim);
    // The output line has to name an identifier in both cases, even where the message to the agent
    // carries none.
    auto accepted = sim.WaitFor("accepted " + key + " (\\S+)");
    ASSERT_TRUE(accepted);
    auto [ec, text] = admission.Read();
    std::string expected = AcceptText(c.params((*accepted)[1]));
    // The server writes <, > and & escaped, as the agent's own writer does.
    expected = std::regex_replace(expected, std::regex("<"), "\\u003c");
    expected = std::regex_replace(expected, std::regex(">"), "\\u003e");
    expected = std::regex_replace(expected, std::regex("&"), "\\u0026");
    EXPECT_EQ(text, expected) << c.args[0];
  }
}

TEST(CentralSim, FloodOfUnknownNotificationsPrecedesTheDecision) {
  Sim sim({"--flood-unknown", "4", "--accept-after", "0"});
  Client admission;
  Register(admission, sim);
  for (int i = 0; i < 4; ++i) {
    auto [ec, text] = admission.Read();
    // ASSERT, because after a failed read there may be no whole message to parse.
    ASSERT_FALSE(ec);
    const std::string method(json::parse(text).at("method").as_string());
    EXPECT_NE(method, kAccept);
    EXPECT_NE(method, kDeny);
  }
  ReadAcceptance(admission);
}

TEST(CentralSim, RegistrationWithoutKeyHeader) {
  Sim sim({"--no-key-header", "--accept-after", "0"});
  Client admission;
  // Calls Open directly, since Register expects the key header that is switched off here. The
  // verdict must still arrive on the open connection, and an empty API key is shown as empty,
  // without stars.
  auto hs = admission.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-Regist", Payload("")}});
  EXPECT_EQ(hs.status, 101);
  EXPECT_EQ(hs.headers.count("Nimbrel-Set-NoAuth-ID"), 0u);
  ASSERT_TRUE(sim.WaitFor("registered \\S+ .* apiKey=\"\""));
  ReadAcceptance(admission);
}

// A registration that lacks members is still taken, with one warning line
// that names them all, in the order the server reads them. The platform's
// key is spelled "paltform": the usual spelling does not count.
TEST(CentralSim, IncompleteRegistrationIsWarnedAbout) {
  Sim sim({});
  Client admission;
  // The description is text within the record, so it is parsed on its own, changed, and must be
  // written back as text before the record is encoded.
  json::object record = json::parse(module::ToJSON(Record())).as_object();
  record.erase("createDate");
  json::object description = json::parse(record.at("description").as_string()).as_object();
  json::object& host = description.at("host").as_object();
  // Copied out first: inserting may move the object's members.
  json::value platform = host.at("paltform");
  host.erase("paltform");
  host["platform"] = std::move(platform);
  description.erase("network");
  record["description"] = json::serialize(description);
  const std::string payload = Base64(json::serialize(record));
  EXPECT_EQ(admission.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-Regist", payload}}).status, 101);
  auto warning = sim.WaitFor("warning \\S+ registration lacks (.*)");
  ASSERT_TRUE(warning);
  // A whole missing section is reported once by its own name, not member by member, so "network"
  // adds a single entry.
  EXPECT_EQ((*warning)[1], "createDate,description.host.paltform,description.network");
}

TEST(CentralSim, HeldHandshakeIsNeverAnswered) {
  Sim sim({"--hold-handshake"});
  Client client;
  // The short limit applies to each stage, so the error alone could also come from the connect.
  // The output line below shows that the request did reach the server.
  auto hs = client.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-Regist", Payload()}}, 500ms);
  EXPECT_EQ(hs.error, asio::error::timed_out);
  ASSERT_TRUE(sim.WaitFor("holding handshake .*"));
}

TEST(CentralSim, ProbeConnectionClosedOnRequest) {
  Sim sim({"--accept-after", "0", "--close-probe-after", "0.1"});
  Client admission;
  Register(admission, sim);
  const std::string id = ReadAcceptance(admission);
  Client probe, metrics;
  ASSERT_EQ(probe.Open(sim.port(), "/probe", {{"Nimbrel-Probe-Key", id}}).status, 101);
  ASSERT_EQ(metrics.Open(sim.port(), "/metrics", {{"Nimbrel-Probe-Key", id}}).status, 101);
  // The close is due after 0.1 seconds, well within the default five. The reason can be read only
  // after the read has ended with the closed error.
  EXPECT_EQ(probe.Read().first, websocket::error::closed);
  EXPECT_EQ(probe.CloseReason().code, websocket::close_code::normal);
  ASSERT_TRUE(sim.WaitFor("probe closed " + id));
  // Only the probe connection is closed (the timed-out read gives up the other).
  EXPECT_EQ(metrics.Read(300ms).first, asio::error::timed_out);
}

TEST(CentralSim, StateFileSurvivesRestart) {
  const testsupport::TempDir dir;
  const std::string state = dir / "state.json";
  std::string key, id;
  {
    Sim sim({"--state", state, "--accept-after", "0"});
    Client admission;
    key = Register(admission, sim);
    id = ReadAcceptance(admission);
    // Stop waits for the process to end, so the second server does not start while the first may
    // still be using the state file.
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
  }
  {
    // Started without --accept-after, so the acceptance read below must come from the stored
    // verdict and not from a new decision.
    Sim sim({"--state", state});
    Client admission;
    EXPECT_EQ(admission.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-ID", key}}).status, 101);
    EXPECT_EQ(ReadAcceptance(admission), id);
    Client probe;
    EXPECT_EQ(probe.Open(sim.port(), "/probe", {{"Nimbrel-Probe-Key", id}}).status, 101);
    EXPECT_EQ(sim.Stop(SIGINT), 0);
  }
  {
    // Without the file the server knows nobody.
    Sim sim({});
    Client admission;
    EXPECT_EQ(admission.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-ID", key}}).status, 401);
  }
}

// Stopped while an agent is still connected and started again on the same
// port with its state, the server knows the agent; with --accept-known it
// accepts the pending registration on the agent's return.
TEST(CentralSim, RestartOnTheSamePortAcceptsAKnownKey) {
  const testsupport::TempDir dir;
  const std::string state = dir / "state.json";
  uint16_t port = 0;
  std::string key;
  {
    Sim sim({"--state", state});
    port = sim.port();
    Client admission;
    key = Register(admission, sim);
    // Makes sure the server regards the connection as open before it is told to stop, so the stop
    // really happens with an agent attached.
    ASSERT_TRUE(sim.WaitFor("admission opened " + key));
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    EXPECT_NE(admission.Read(2s).first, beast::error_code()) << "the connection ended";
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  {
    // Without the flag the registration stays pending.
    Sim sim({"--state", state, "--listen", listen});
    // Sim has already passed a --listen of its own, so this also confirms that the later one on
    // the command line wins.
    ASSERT_EQ(sim.port(), port);
    Client admission;
    ASSERT_EQ(admission.Open(port, "/auth", {{"Nimbrel-NoAuth-ID", key}}).status, 101);
    EXPECT_EQ(admission.Read(300ms).first, asio::error::timed_out);
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
  }
  Sim sim({"--state", state, "--listen", listen, "--accept-known"});
  ASSERT_EQ(sim.port(), port);
  Client admission;
  ASSERT_EQ(admission.Open(port, "/auth", {{"Nimbrel-NoAuth-ID", key}}).status, 101);
  const std::string id = ReadAcceptance(admission);
  ASSERT_TRUE(sim.WaitFor("accepted " + key + " " + id));
  Client probe;
  EXPECT_EQ(probe.Open(port, "/probe", {{"Nimbrel-Probe-Key", id}}).status, 101);
  // A key the server never issued is still refused, and a new registration
  // still waits for the operator.
  Client stranger;
  EXPECT_EQ(stranger.Open(port, "/auth", {{"Nimbrel-NoAuth-ID", "never-issued"}}).status, 401);
  Client fresh;
  const std::string fresh_key = Register(fresh, sim);
  // --accept-known covers keys loaded with the state, not registrations made in this run, so no
  // verdict may arrive here.
  EXPECT_EQ(fresh.Read(300ms).first, asio::error::timed_out);
  sim.Command("list");
  ASSERT_TRUE(sim.WaitFor("pending " + fresh_key + " .*"));
}

// One handshake a second, three at hand: an agent's three complete, those
// right after them are answered busy with the wait, whichever endpoint they
// ask for, and a second later one completes again.
TEST(CentralSim, HandshakeRateAnswersTheRestBusyWithRetryAfter) {
  Sim sim({"--handshake-rate", "1", "--retry-after", "3", "--accept-after", "0"});
  Client first;
  const std::string key = Register(first, sim);
  const std::string id = ReadAcceptance(first);
  Client probe, metrics;
  EXPECT_EQ(probe.Open(sim.port(), "/probe", {{"Nimbrel-Probe-Key", id}}).status, 101);
  EXPECT_EQ(metrics.Open(sim.port(), "/metrics", {{"Nimbrel-Probe-Key", id}}).status, 101);
  const std::map<std::string, std::map<std::string, std::string>> busy = {
      {"/auth", {{"Nimbrel-NoAuth-Regist", Payload()}}},
      {"/probe", {{"Nimbrel-Probe-Key", id}}},
      {"/metrics", {{"Nimbrel-Probe-Key", id}}},
  };
  // These three must come before a second has passed since the budget was used up, or one of them
  // would be let through. Nothing slow belongs between the handshakes above and this loop.
  for (const auto& [path, headers] : busy) {
    Client client;
    auto hs = client.Open(sim.port(), path, headers);
    EXPECT_EQ(hs.error, websocket::error::upgrade_declined) << path;
    EXPECT_EQ(hs.status, 503) << path;
    EXPECT_EQ(hs.headers["Retry-After"], "3") << path;
    ASSERT_TRUE(sim.WaitFor("refused " + path + " 503 busy"));
  }
  // Long enough to earn one handshake at one a second, but not two. The reconnection takes it, so
  // the stranger finds the budget empty again and gets 503 where its key would earn 401.
  std::this_thread::sleep_for(1100ms);
  Client again;
  EXPECT_EQ(again.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-ID", key}}).status, 101);
  ASSERT_TRUE(sim.WaitFor("reconnected " + key));
  // The budget comes before the key is looked at.
  Client stranger;
  EXPECT_EQ(stranger.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-ID", "never-issued"}}).status,
            503);

  sim.Command("counts");
  // The four are the registration, the busy attempt in the loop, the reconnection and the
  // stranger: two completed, two busy.
  ASSERT_TRUE(sim.WaitFor("counts auth handshakes=4 completed=2 busy=2 refused=0 failed=0"));
  ASSERT_TRUE(sim.WaitFor("counts probe handshakes=2 completed=1 busy=1 refused=0 failed=0"));
  ASSERT_TRUE(sim.WaitFor("counts metrics handshakes=2 completed=1 busy=1 refused=0 failed=0"));
  ASSERT_TRUE(sim.WaitFor("counts other handshakes=0 completed=0 busy=0 refused=0 failed=0"));
  ASSERT_TRUE(sim.WaitFor("counts registrations=1 reconnections=1"));
}

// Each handshake waits on its own: two at once take the delay once, not twice.
TEST(CentralSim, HandshakeDelaySlowsEveryAnswer) {
  Sim sim({"--handshake-delay", "0.5"});
  const auto start = Clock::now();
  // Runs on a thread of its own because a client blocks its caller until the answer is there. The
  // lambda reads just the port from sim; the output is left to the main thread.
  auto refused = std::async(std::launch::async, [&] {
    Client stranger;
    return stranger.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-ID", "never-issued"}}).status;
  });
  Client admission;
  Register(admission, sim);
  EXPECT_EQ(refused.get(), 401);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 500ms);
  // Two delays of 0.5 seconds one after the other would take a full second, so the limit lies
  // below that.
  EXPECT_LT(took, 950ms);
  // Answers that need no handshake of an endpoint are not held back.
  const auto before = Clock::now();
  Client lost;
  EXPECT_EQ(lost.Open(sim.port(), "/elsewhere", {}).status, 404);
  EXPECT_LT(Clock::now() - before, 400ms);
}

// With --timestamps every line starts with the monotonic clock, which the
// test shares; the counts come at the end, before "stopped".
TEST(CentralSim, TimestampsLeadEveryLineAndCountsEndTheRun) {
  const auto monotonic = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  Sim sim({"--timestamps", "--accept-after", "0"});
  const double before = monotonic();
  Client admission;
  const std::string key = Register(admission, sim);
  ReadAcceptance(admission);
  Client wrong;
  EXPECT_EQ(wrong.Open(sim.port(), "/probe", {{"Nimbrel-Probe-Key", key}}).status, 401);
  auto stamped = sim.WaitFor("(\\d+\\.\\d{6}) registered " + key + " .*");
  ASSERT_TRUE(stamped);
  const double at = std::stod((*stamped)[1]);
  // The margin of a millisecond allows for the stamp being cut to six decimals.
  EXPECT_GE(at, before - 0.001);
  EXPECT_LE(at, monotonic() + 0.001);

  EXPECT_EQ(sim.Stop(SIGTERM), 0);
  std::vector<std::string> tail;
  // The process has ended, but what it wrote is still in the pipe. NextLine returns it line by
  // line and then "" at end of file, without waiting for its timeout.
  for (std::string line = sim.NextLine(); !line.empty(); line = sim.NextLine()) {
    line = std::regex_replace(line, std::regex("^\\d+\\.\\d{6} "), "");
    // Skips everything before the first counts line and keeps all that follows, so an extra or
    // misplaced line at the end fails the comparison too.
    if (!tail.empty() || line.starts_with("counts ")) tail.push_back(line);
  }
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "counts auth handshakes=1 completed=1 busy=0 refused=0 failed=0",
                      "counts probe handshakes=1 completed=0 busy=0 refused=1 failed=0",
                      "counts metrics handshakes=0 completed=0 busy=0 refused=0 failed=0",
                      "counts other handshakes=0 completed=0 busy=0 refused=0 failed=0",
                      "counts registrations=1 reconnections=0",
                      "stopped",
                  }))
      << sim.Seen();
}

TEST(CentralSim, SecureWebSocket) {
  const testsupport::TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";

  Sim sim({"--cert", cert, "--key", key, "--accept-after", "0"});
  // The constructor has already taken the first line and accepts both schemes, so the check for
  // wss has to look in Seen.
  EXPECT_NE(sim.Seen().find("listening wss://"), std::string::npos);
  ssl::context trust(ssl::context::tls_client);
  // The certificate is self-signed, so it serves as its own authority; with verify_peer the
  // handshake fails unless the server presents one that leads back to it.
  trust.load_verify_file(cert);
  trust.set_verify_mode(ssl::verify_peer);
  BasicClient<beast::ssl_stream<beast::tcp_stream>> admission(trust);
  auto hs = admission.Open(sim.port(), "/auth", {{"Nimbrel-NoAuth-Regist", Payload()}});
  ASSERT_FALSE(hs.error) << hs.error.message();
  EXPECT_EQ(hs.status, 101);
  auto [ec, text] = admission.Read();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_NE(text.find(kAccept), std::string::npos);
}

}  // namespace
