// Any client of the substitute server: an opening request, then (once the
// server has upgraded the connection) any frames. The server answers in HTTP
// or closes, ends every connection once the client has ended its side, and
// keeps serving the next client. The registration header the server decodes
// is also checked on its own: it reads as a registration or an error, its
// summary is one line and shows at most the key's last four characters.
//
// The input is the bytes the client sends: the request up to its first empty
// line, then the frames (sent only after a 101 answer); a request with a body
// is sent whole. The server runs in
// this process, on a thread of its own, listening on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "commons/mask_key.h"
#include "fuzz_support.h"
#include "registration.h"
#include "server.h"

namespace {

uint16_t g_port = 0;

// Standard base64 with padding, written here so that decoding can be checked
// against an encoder the server does not share.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

void CheckRegistration(std::string_view value) {
  if (auto raw = central_sim::DecodeBase64(value)) {
    const size_t pad = value.ends_with("==") ? 2 : value.ends_with('=') ? 1 : 0;
    FUZZ_CHECK(raw->size() == value.size() / 4 * 3 - pad, "base64 gives three bytes per four");
    auto again = central_sim::DecodeBase64(Base64(*raw));
    FUZZ_CHECK(again && *again == *raw, "decoded base64 encodes and decodes to itself");
  }
  auto r = central_sim::DecodeRegistration(value);
  if (!r) {
    FUZZ_CHECK(!r.error().message().empty(), "an error says what went wrong");
    return;
  }
  const std::string summary = central_sim::Summary(*r);
  for (char c : summary) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, "a summary is one line of text");
  }
  const std::string& key = r->record.APIKey;
  const std::string masked = commons::MaskKey(key);
  FUZZ_CHECK(key.empty() == masked.empty(), "only an empty key masks to nothing");
  if (key.size() > 4) {
    FUZZ_CHECK(masked == "****" + key.substr(key.size() - 4),
               "a masked key shows its last four characters");
  } else if (!key.empty()) {
    FUZZ_CHECK(masked == "****", "a short key is hidden whole");
  }
}

// Reads what arrives until `done` says so, the peer closes, or the time is up.
// False on the time-out.
template <class Done>
bool ReadUntil(int fd, std::string& got, std::chrono::milliseconds limit, Done done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;  // the fuzzer's timer
    if (n <= 0) return true;                // closed (or reset): nothing more will come
    if (got.size() < (1u << 20)) got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the server may close early on a bad request
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "GET /path HTTP/1.1": a method of capitals, a target without blanks.
bool UpgradableRequestLine(std::string_view line) {
  const size_t sp = line.find(' ');
  if (sp == 0 || sp == std::string_view::npos || !line.ends_with(" HTTP/1.1")) return false;
  for (char c : line.substr(0, sp)) {
    if (c < 'A' || c > 'Z') return false;
  }
  const std::string_view target = line.substr(sp + 1, line.size() - sp - 1 - 9);
  if (target.empty()) return false;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Hundreds of connections a second for hours would use up the ports of one
// address pair while the closed ones wait out their time: each connection
// comes from another loopback address, and ends with a reset once both sides
// are done, so that nothing waits.
int Connect() {
  static uint32_t next = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "a socket for the client");
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002u + next++ % 0xfffff0u);  // 127.0.0.2 onwards
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(g_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  if (err == EINTR) {
    // The fuzzer's timer interrupted the wait; the connection goes on.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (err != 0) std::fprintf(stderr, "connect: %s\n", std::strerror(err));
  FUZZ_CHECK(err == 0, "the server keeps accepting connections");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server prints its events on standard output and reads operator
  // commands from standard input: give it a pipe and nothing.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(null, 0);
  ::close(null);
  int out[2];
  FUZZ_CHECK(::pipe(out) == 0, "a pipe for the server's events");
  ::dup2(out[1], 1);
  ::close(out[1]);
  auto port = std::make_shared<std::promise<uint16_t>>();
  auto listening = port->get_future();
  std::thread([fd = out[0], port] {
    std::string line;
    bool told = false;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      if (told) continue;
      line.append(buf, static_cast<size_t>(n));
      const size_t colon = line.rfind(':', line.find('\n'));
      if (line.starts_with("listening ws://") && line.find('\n') != std::string::npos) {
        port->set_value(static_cast<uint16_t>(std::stoi(line.substr(colon + 1))));
        told = true;
      }
    }
  }).detach();
  std::thread([] {
    central_sim::Options options;
    options.accept_after = 0.0;
    options.flood_unknown = 1;
    options.accept_params = {"extra"};
    central_sim::Run(options);
  }).detach();
  FUZZ_CHECK(listening.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
             "the server starts");
  g_port = listening.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Only a request that can be upgraded is answered before the client sends
  // more: one with a well-formed request line and no body. Anything else is
  // sent whole, since the server may wait for the rest.
  size_t head_end = in.find("\r\n\r\n");
  std::string lower(in.substr(0, head_end));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("content-length") != std::string::npos ||
      lower.find("transfer-encoding") != std::string::npos ||
      !UpgradableRequestLine(in.substr(0, in.find("\r\n")))) {
    head_end = std::string_view::npos;
  }
  const std::string_view request =
      head_end == std::string_view::npos ? in : in.substr(0, head_end + 4);
  const std::string_view frames =
      head_end == std::string_view::npos ? std::string_view() : in.substr(head_end + 4);

  constexpr std::string_view kRegist = "\r\nNimbrel-NoAuth-Regist:";
  if (const size_t at = request.find(kRegist); at != std::string_view::npos) {
    std::string_view value = request.substr(at + kRegist.size());
    value = value.substr(0, value.find("\r\n"));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    CheckRegistration(value);
  }

  const int fd = Connect();
  std::string got;
  if (SendAll(fd, request) && !frames.empty()) {
    // A header the parser still waits on (a folded line, say) gets no answer.
    ReadUntil(fd, got, std::chrono::seconds(2),
              [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    if (got.starts_with("HTTP/1.1 101 ")) SendAll(fd, frames);
  }
  ::shutdown(fd, SHUT_WR);
  const bool ended =
      ReadUntil(fd, got, std::chrono::seconds(5), [](const std::string&) { return false; });
  ::close(fd);
  FUZZ_CHECK(ended, "the server ends a connection once the client has ended its side");
  FUZZ_CHECK(got.empty() || got.starts_with("HTTP/1."), "the server answers in HTTP or not at all");
  return 0;
}
