// The opening handshake, client side: the GET request and the checks of the
// server's answer, parsed from bytes alone so that it can be fuzzed.
#include "central/client/websocket/handshake.h"

#include <fmt/format.h>

#include <bit>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "central/client/websocket/internal/random.h"
#include "commons/ascii.h"
#include "commons/base64.h"
#include "commons/retry_after.h"

namespace central::client::websocket {

std::string HandshakeResponse::Get(std::string_view name) const {
  auto it = header.find(name);
  if (it == header.end() || it->second.empty()) return {};
  return it->second.front();
}

namespace http = boost::beast::http;
namespace {

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Control characters have no place in a header value: line breaks would
// end the header early, a NUL cuts it short for many servers. Every one of
// them becomes a space, in every header (the Host header too).
std::string CleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  size_t b = 0, e = out.size();
  while (b < e && space(out[b])) ++b;
  while (e > b && space(out[e - 1])) --e;
  return out.substr(b, e - b);
}

// SHA-1 (FIPS 180-4) for the accept value, the one digest the handshake
// needs: OpenSSL's would load its configuration and providers, a fraction of
// a megabyte and of a millisecond, on a ws:// agent that uses nothing else
// of it.
void Sha1(std::string_view data, unsigned char digest[20]) {
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const auto block = [&h](const unsigned char* p) {
    uint32_t w[80];
    for (size_t t = 0; t < 16; ++t) {
      w[t] = uint32_t{p[4 * t]} << 24 | uint32_t{p[4 * t + 1]} << 16 | uint32_t{p[4 * t + 2]} << 8 |
             uint32_t{p[4 * t + 3]};
    }
    for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const uint32_t next = std::rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  for (; n >= 64; n -= 64, p += 64) block(p);
  // The rest, a one bit, zeros, and the length in bits: one or two blocks.
  unsigned char tail[128] = {};
  std::memcpy(tail, p, n);
  tail[n] = 0x80;
  const size_t tail_size = n < 56 ? 64 : 128;
  const uint64_t bits = uint64_t{data.size()} * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  block(tail);
  if (tail_size == 128) block(tail + 64);
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  }
}

// True when some comma-separated element of some value of `name` is `token`.
bool HasToken(const HandshakeResponse& r, std::string_view name, std::string_view token) {
  auto it = r.header.find(name);
  if (it == r.header.end()) return false;
  for (const auto& value : it->second) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (commons::EqualFold(item, token)) return true;
    }
  }
  return false;
}

}  // namespace

std::string NewKey() {
  unsigned char raw[16];
  if (!internal::FillRandom(raw, sizeof raw)) {
    // The generator only fails when it cannot be seeded; a key must still
    // differ between connections.
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = ++counter ^ reinterpret_cast<uintptr_t>(&raw);
    std::memcpy(raw, &n, sizeof n);
    std::memcpy(raw + 8, &n, sizeof n);
  }
  return commons::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string AcceptKey(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  Sha1(input, digest);
  return commons::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

commons::Result<std::string> BuildRequest(const Endpoint& endpoint, const Header& header,
                                          std::string_view key) {
  static constexpr std::string_view kOwn[] = {"Upgrade", "Connection", "Sec-Websocket-Key",
                                              "Sec-Websocket-Version", "Sec-Websocket-Extensions"};
  http::request<http::empty_body> req(http::verb::get, endpoint.target, 11);
  std::string host = endpoint.host_header;
  for (const auto& [name, values] : header) {
    for (auto own : kOwn) {
      if (commons::EqualFold(name, own))
        return commons::Fail("websocket: duplicate header not allowed: " + name);
    }
    if (!IsToken(name))
      return commons::Fail("websocket: invalid header field name \"" + name + "\"");
    if (commons::EqualFold(name, "Host")) {
      if (!values.empty()) host = CleanValue(values.front());
      continue;
    }
  }
  req.set(http::field::host, host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  try {
    for (const auto& [name, values] : header) {
      if (commons::EqualFold(name, "Host")) continue;
      for (const auto& v : values) req.insert(name, CleanValue(v));
    }
    std::ostringstream os;
    os << req;
    return os.str();
  } catch (const std::exception& e) {
    return commons::Fail(std::string("websocket: cannot write the handshake request: ") + e.what());
  }
}

namespace {

// Checks the bounds of the answer on the bytes that have come so far, before
// Beast sees them: its field storage throws for a field past 64 KiB. Beast
// takes whole lines as they come; the bytes it left are offered again, so
// the scan goes on where it stopped, shifted by what was taken.
class BoundScan {
 public:
  commons::Status Scan(std::string_view data) {
    for (; pos_ < data.size() && !ended_; ++pos_) {
      const char c = data[pos_];
      if (c != '\n') {
        if (pos_ == line_start_ && !status_line_) {
          // A line that starts with a blank continues the field before it.
          if ((c != ' ' && c != '\t') || field_start_ == kNone) field_start_ = pos_;
        }
        continue;
      }
      const size_t content_end = ContentEnd(data, pos_);
      if (!status_line_ && content_end == line_start_) {
        ended_ = true;
      } else if (!status_line_ && content_end - field_start_ > kMaxResponseField) {
        return TooLarge();
      }
      status_line_ = false;
      line_start_ = pos_ + 1;
    }
    // The field still arriving counts with what it has so far.
    if (!ended_ && !status_line_ && pos_ > line_start_ &&
        ContentEnd(data, pos_) - field_start_ > kMaxResponseField) {
      return TooLarge();
    }
    if (consumed_ + pos_ > kMaxResponseHeader) {
      return commons::Fail(
          fmt::format("websocket: handshake response header over {} bytes", kMaxResponseHeader));
    }
    return {};
  }

  // The parser took the first `n` bytes: later offers start after them.
  void Consumed(size_t n) {
    consumed_ += n;
    const auto shift = [n](size_t& at) { at = at > n ? at - n : 0; };
    shift(pos_);
    shift(line_start_);
    if (field_start_ != kNone) shift(field_start_);
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  // Where the line that ends before `end` ends without its CR.
  size_t ContentEnd(std::string_view data, size_t end) const {
    return end > line_start_ && data[end - 1] == '\r' ? end - 1 : end;
  }
  static commons::Status TooLarge() {
    return commons::Fail(
        fmt::format("websocket: handshake response field over {} bytes", kMaxResponseField));
  }

  size_t consumed_ = 0;  // bytes the parser took before the ones offered now
  size_t pos_ = 0;       // the next byte to look at, counted from the first offered
  size_t line_start_ = 0;
  size_t field_start_ = kNone;
  bool status_line_ = true;
  bool ended_ = false;  // the empty line was seen
};

}  // namespace

struct ResponseReader::Impl {
  http::response_parser<http::empty_body> parser;
  BoundScan bounds;
};

ResponseReader::ResponseReader() : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(kMaxResponseHeader);
  impl_->parser.eager(false);
}

ResponseReader::~ResponseReader() = default;

commons::Result<size_t> ResponseReader::Feed(std::string_view data) {
  if (auto st = impl_->bounds.Scan(data); !st) return std::unexpected(st.error());
  size_t used = 0;
  while (!done() && used < data.size()) {
    boost::system::error_code ec;
    const size_t n =
        impl_->parser.put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec) return commons::Fail("websocket: malformed HTTP response: " + ec.message());
    if (n == 0) break;
  }
  impl_->bounds.Consumed(used);
  return used;
}

bool ResponseReader::done() const { return impl_->parser.is_header_done(); }

HandshakeResponse ResponseReader::Take() {
  const auto& msg = impl_->parser.get();
  HandshakeResponse r;
  r.status_code = static_cast<int>(msg.result_int());
  r.status = std::to_string(r.status_code) + " " + std::string(msg.reason());
  for (const auto& field : msg) {
    r.header[std::string(field.name_string())].emplace_back(field.value());
  }
  return r;
}

commons::Result<ParsedResponse> ParseResponse(std::string_view data) {
  ResponseReader reader;
  auto used = reader.Feed(data);
  if (!used) return std::unexpected(used.error());
  if (!reader.done()) return commons::Fail("unexpected EOF");
  return ParsedResponse{reader.Take(), *used};
}

commons::Status CheckResponse(const HandshakeResponse& response, std::string_view key) {
  if (response.status_code != 101 || !HasToken(response, "Upgrade", "websocket") ||
      !HasToken(response, "Connection", "upgrade") ||
      response.Get("Sec-WebSocket-Accept") != AcceptKey(key)) {
    commons::Error refused("websocket: bad handshake");
    // A busy server may say when to come back; whoever retries decides whether to listen.
    if (response.status_code == 503 || response.status_code == 429) {
      const auto wait =
          commons::ParseRetryAfter(response.Get("Retry-After"), std::chrono::system_clock::now());
      if (wait) refused = refused.WithRetryAfter(*wait);
    }
    return commons::Fail(refused);
  }
  return {};
}

}  // namespace central::client::websocket
