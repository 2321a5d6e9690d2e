// The WebSocket layer's pure parts: frames and the handshake.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "central/client/websocket/frame.h"
#include "central/client/websocket/handshake.h"

namespace central::client::websocket {
namespace {

// Runs the WebSocket framing and handshake code on bytes in memory, without a socket. Frame and
// LongHeader build unmasked frames as a server sends them, and Events drives a FrameDecoder over
// such a stream and turns what it reports into strings that the tests compare. The encoder is
// checked the other way round, by unmasking what AppendFrame wrote. The handshake tests follow a
// connection's order: the URL is parsed, the request built from it, and the response first parsed
// and then checked against the key.
std::string Frame(uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    // 126 announces a 16-bit length, high byte first: a payload of 126 bytes gets 7e 00 7e.
    // Payloads must stay below 65536 bytes here, as higher bits of the size would be lost;
    // LongHeader serves the longer ones.
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  return out + std::string(payload);
}

// Everything the decoder reports for a stream, fed in pieces of `step`;
// `direct`: payload bytes go straight into the message whenever the decoder
// has taken everything and waits for them, as the connection reads them.
std::vector<std::string> Events(std::string_view stream, size_t step, bool direct = false) {
  // One decoder serves the whole stream, because it carries the state of a fragmented message from
  // frame to frame.
  FrameDecoder d;
  std::vector<std::string> events;
  std::string buf;
  // Counts the bytes taken from the stream by either route, while buf holds those handed over but
  // not yet consumed.
  size_t fed = 0;
  for (;;) {
    size_t used = 0;
    auto ev = d.Decode(buf, &used);
    switch (ev) {
      case FrameDecoder::Event::kMessage:
        // The payload is copied before buf is trimmed and Decode runs again, so the recorded event
        // does not depend on what either holds later.
        events.push_back("msg" + std::to_string(d.message_type()) + ":" + std::string(d.payload()));
        break;
      case FrameDecoder::Event::kPing:
        events.push_back("ping:" + std::string(d.payload()));
        break;
      case FrameDecoder::Event::kPong:
        events.push_back("pong:" + std::string(d.payload()));
        break;
      case FrameDecoder::Event::kClose:
        events.push_back("close:" + std::to_string(d.close_code()) + ":" + d.close_text());
        // A close ends the run, as an error does: bytes after it are not decoded.
        return events;
      case FrameDecoder::Event::kError:
        events.push_back(d.error());
        return events;
      case FrameDecoder::Event::kNeedMore:
        break;
    }
    // After an event the loop decodes again without feeding, so several frames that arrived
    // together are all reported before more bytes are added.
    buf.erase(0, used);
    if (ev == FrameDecoder::Event::kNeedMore) {
      // A stream that stops inside a frame ends quietly, with the events so far.
      if (fed == stream.size()) return events;
      // Only with an empty buf may bytes skip it, or they would overtake those still waiting
      // there.
      if (direct && buf.empty() && d.payload_left() > 0) {
        // Bounded by the rest of this frame's payload, so the header of the next frame is not
        // swallowed as data.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(d.payload_left(), step));
        // Plays the part of the socket read: it fills at most n bytes and returns how many it
        // gave. The stream is not at its end here, so there is something to copy.
        auto got = d.ReadPayload(want, [&](char* p, size_t n) -> commons::Result<size_t> {
          const size_t k = std::min(n, stream.size() - fed);
          std::memcpy(p, stream.data() + fed, k);
          fed += k;
          return k;
        });
        EXPECT_TRUE(got);
        // Back to Decode with an empty buffer: if the payload is now complete, that call must
        // report it without any new byte.
        continue;
      }
      const size_t n = std::min(step, stream.size() - fed);
      buf.append(stream.substr(fed, n));
      fed += n;
    }
  }
}

TEST(FrameDecoderTest, SameEventsHoweverTheBytesArrive) {
  const std::string big(70000, 'x');
  // The ping sits between the fragments of "fragmented" and is therefore reported before the
  // message. The long frame's length bytes 01 11 70 are 65536 + 4352 + 112 = 70000. Strings with a
  // zero byte are given their length, since they would otherwise end at it.
  std::string stream = Frame(0x81, "hello") + Frame(0x01, "frag") + Frame(0x89, "mid-ping") +
                       Frame(0x00, "men") + Frame(0x80, "ted") +
                       Frame(0x82, std::string("\0\xff", 2)) + Frame(0x8a, "") + Frame(0x81, "") +
                       Frame(0x01, "") + Frame(0x80, "") +
                       // 64-bit length form
                       std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10) + big +
                       Frame(0x88, std::string("\x03\xe8", 2) + "bye");
  const std::vector<std::string> want = {
      "msg1:hello",    "ping:mid-ping", "msg1:fragmented", std::string("msg2:\0\xff", 7),
      "pong:",         "msg1:",         "msg1:",           "msg1:" + big,
      "close:1000:bye"};
  // A step of 1 splits headers, lengths and close codes at all their bytes, while the last step
  // delivers the stream at once.
  for (size_t step :
       {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{100}, size_t{4096}, stream.size()}) {
    EXPECT_EQ(Events(stream, step), want) << "step " << step;
    EXPECT_EQ(Events(stream, step, true), want) << "direct, step " << step;
  }
}

// In the first byte 0x80 is FIN, 0x40, 0x20 and 0x10 are the reserved bits and the low half is the
// opcode, so 0xc1 is a final text frame with RSV1 set. A frame from the server must not be masked.
// Codes 1005 and 1006 exist for local reports only and are refused on the wire, as are 999 (03 e7)
// and 5000 (13 88).
TEST(FrameDecoderTest, ProtocolErrors) {
  struct Case {
    std::string stream;
    std::string want;
  } cases[] = {
      {Frame(0xc1, "x"), "websocket: RSV1 set"},
      {Frame(0xa1, "x"), "websocket: RSV2 set"},
      {Frame(0x91, "x"), "websocket: RSV3 set"},
      {Frame(0x83, "x"), "websocket: unknown opcode 3"},
      {Frame(0x8b, "x"), "websocket: unknown opcode 11"},
      {std::string("\x81\x81"
                   "abcd"
                   "x",
                   7),
       "websocket: bad MASK"},
      {Frame(0x89, std::string(126, 'p')), "websocket: control frame length > 125"},
      {Frame(0x09, "p"), "websocket: FIN not set on control frame"},
      {Frame(0x80, "x"), "websocket: unexpected continuation"},
      {Frame(0x01, "a") + Frame(0x81, "b"), "websocket: message start before final message frame"},
      {Frame(0x88, std::string("\x03\xe7", 2)), "websocket: bad close code 999"},
      {Frame(0x88, std::string("\x03\xed", 2)), "websocket: bad close code 1005"},
      {Frame(0x88, std::string("\x03\xee", 2)), "websocket: bad close code 1006"},
      {Frame(0x88, std::string("\x13\x88", 2)), "websocket: bad close code 5000"},
      {Frame(0x88, std::string("\x03\xe8\xff", 3)),
       "websocket: invalid utf8 payload in close frame"},
      {std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), "websocket: bad frame length"},
  };
  for (const auto& c : cases) {
    auto events = Events(c.stream, 1);
    // back() on an empty vector is undefined, so an empty list has to stop the test here.
    ASSERT_FALSE(events.empty()) << c.want;
    EXPECT_EQ(events.back(), c.want);
  }
}

TEST(FrameDecoderTest, CloseFrames) {
  // A close without a code is reported as 1005, the same number that is refused when a peer sends
  // it.
  EXPECT_EQ(Events(Frame(0x88, ""), 1).back(), "close:1005:");
  // A code is two bytes: a lone one is a protocol error, not "no status".
  EXPECT_EQ(Events(Frame(0x88, "\x03"), 1).back(), "websocket: close frame payload of one byte");
  // 0f a0 is 4000, a code for applications: it is accepted but has no name, so its error text
  // below shows the number alone.
  EXPECT_EQ(Events(Frame(0x88, std::string("\x0f\xa0", 2)), 1).back(), "close:4000:");
  EXPECT_EQ(CloseErrorText(1000, "bye"), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(CloseErrorText(1005, ""), "websocket: close 1005 (no status)");
  EXPECT_EQ(CloseErrorText(1006, "unexpected EOF"),
            "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(CloseErrorText(1015, ""), "websocket: close 1015 (TLS handshake error)");
  EXPECT_EQ(CloseErrorText(4000, "app"), "websocket: close 4000: app");
}

// The header of a frame with `length` payload bytes, in the 64-bit form.
std::string LongHeader(uint8_t first, uint64_t length) {
  // The braces make a string of these two characters; parentheses would take the first as a count.
  // 127 announces the 64-bit length.
  std::string out{static_cast<char>(first), static_cast<char>(127)};
  // Writes the eight length bytes from the highest down: 15 MiB gives 00 00 00 00 00 f0 00 00. The
  // shift has to be signed, because the loop ends when it drops below zero.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  return out;
}

TEST(FrameDecoderTest, ClaimedLengthIsNotAllocatedUpFront) {
  // A header announcing 15 MiB followed by a few bytes: the decoder holds
  // only what arrived.
  FrameDecoder d;
  const std::string stream = LongHeader(0x82, 15 << 20) + "abc";
  size_t used = 0;
  // The length is within the read limit, so the decoder waits for more and reports no error. It
  // has taken all 13 bytes, the ten of the header and the three of the payload.
  EXPECT_EQ(d.Decode(stream, &used), FrameDecoder::Event::kNeedMore);
  EXPECT_EQ(used, stream.size());
}

TEST(FrameDecoderTest, ReadLimit) {
  // Two halves make up the limit exactly, which is still allowed; one byte more is not. A single
  // frame is judged by the length it claims, so those streams need no payload, while fragments are
  // added up.
  const std::string half(kMaxMessageSize / 2, 'h');
  const std::string limit = "websocket: read limit exceeded";
  struct Case {
    const char* name;
    std::string stream;
    std::string want;  // the last event
  } cases[] = {
      {"one frame claims one byte too many", LongHeader(0x81, kMaxMessageSize + 1), limit},
      {"one frame claims 2^62", LongHeader(0x81, uint64_t{1} << 62), limit},
      {"fragments pass it",
       LongHeader(0x01, half.size()) + half + LongHeader(0x00, half.size()) + half +
           Frame(0x00, "x"),
       limit},
      {"fragments reach it",
       LongHeader(0x01, half.size()) + half + LongHeader(0x80, half.size()) + half,
       "msg1:" + half + half},
      {"one frame at it", LongHeader(0x82, 2 * half.size()) + half + half, "msg2:" + half + half},
      // The count starts again with every message.
      {"two messages at it",
       LongHeader(0x01, half.size()) + half + LongHeader(0x80, half.size()) + half +
           LongHeader(0x01, half.size()) + half + LongHeader(0x80, half.size()) + half,
       "msg1:" + half + half},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{4096}, c.stream.size()}) {
      auto events = Events(c.stream, step);
      ASSERT_FALSE(events.empty()) << c.name;
      // Compared inside EXPECT_TRUE, so a failure prints the name and the step and not two strings
      // as long as the limit.
      EXPECT_TRUE(events.back() == c.want) << c.name << ", step " << step;
    }
  }
}

// A client's frames are masked: the second byte carries 0x80 besides the length, so 5 becomes 85,
// 125 becomes fd, and the markers 126 and 127 become fe and ff. The four key bytes follow the
// length, and the payload comes after them.
TEST(FrameEncoderTest, MaskedFrames) {
  const uint8_t mask[4] = {1, 2, 3, 4};
  struct Case {
    size_t n;
    std::string head;
  } cases[] = {
      {5, std::string("\x81\x85", 2)},
      {125, std::string("\x81\xfd", 2)},
      {126, std::string("\x81\xfe\x00\x7e", 4)},
      {65536, std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::string payload(c.n, '\0');
    // The bytes change from one position to the next, so a payload shifted by one would not pass.
    for (size_t i = 0; i < c.n; ++i) payload[i] = static_cast<char>(i * 7);
    std::string out;
    AppendFrame(out, kText, true, payload, mask);
    // Has to hold before the substr and index calls below, which rely on this length.
    ASSERT_EQ(out.size(), c.head.size() + 4 + c.n);
    EXPECT_EQ(out.substr(0, c.head.size()), c.head);
    EXPECT_EQ(out.substr(c.head.size(), 4), "\x01\x02\x03\x04");
    for (size_t i = 0; i < c.n; ++i) {
      // Masking is an XOR with key byte i % 4, and a second XOR undoes it: at i = 5 the payload
      // byte 35 is sent as 35 ^ 2 = 33, and 33 ^ 2 is 35 again.
      ASSERT_EQ(static_cast<char>(out[c.head.size() + 4 + i] ^ mask[i % 4]), payload[i]) << i;
    }
  }
  std::string out;
  // An empty fragment still carries its key: first byte 0 for an unfinished continuation, then
  // 0x80 for the mask bit and length 0, then the four key bytes.
  AppendFrame(out, kContinuation, false, "", mask);
  EXPECT_EQ(out, std::string("\x00\x80\x01\x02\x03\x04", 6));
}

TEST(HandshakeTest, AcceptKey) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The digest against OpenSSL's, for keys whose input ends anywhere in a
  // block: before, at and after the place of the length.
  std::string key;
  // The fixed text is 36 bytes long, so the hashed inputs run from 36 to 235 bytes. SHA-1 needs
  // nine bytes of padding in its 64-byte blocks: at n = 19 the input of 55 bytes just fits one,
  // and at n = 20 it spills into a second.
  for (size_t n = 0; n < 200; ++n) {
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char text[64];
    // 20 digest bytes encode to 28 characters. The returned length leaves out the terminating zero
    // that is also written to text.
    const int len = EVP_EncodeBlock(text, digest, sizeof digest);
    EXPECT_EQ(AcceptKey(key), std::string(reinterpret_cast<char*>(text), len)) << n;
    // Grows the key after the comparison, so round n tests n bytes. The first byte added is zero
    // and later ones go above 127, so the key must be handled by its length and not as a C string.
    key += static_cast<char>(n * 37 % 256);
  }
  const std::string a = NewKey(), b = NewKey();
  // 24 characters are the base64 form of a 16-byte nonce, the size the protocol asks for.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
}

// The port falls back to 80 or 443 by scheme, but the host header shows one only if the URL did.
// An IPv6 address loses its brackets in host, which is used to connect, and keeps them in the
// header. The scheme matches in any letter case, and the host keeps its own.
TEST(HandshakeTest, Urls) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header, target;
  } cases[] = {
      {"ws://example.test/auth", false, "example.test", "80", "example.test", "/auth"},
      {"wss://example.test", true, "example.test", "443", "example.test", "/"},
      {"ws://127.0.0.1:8080/a/b?x=1&y=%20", false, "127.0.0.1", "8080", "127.0.0.1:8080",
       "/a/b?x=1&y=%20"},
      {"wss://[::1]:9443/p", true, "::1", "9443", "[::1]:9443", "/p"},
      {"WS://Example.test/", false, "Example.test", "80", "Example.test", "/"},
  };
  for (const auto& c : cases) {
    auto ep = ParseUrl(c.url);
    ASSERT_TRUE(ep) << c.url;
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->host_header, c.host_header) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
  }
  // User names and passwords are refused like a wrong scheme or an empty host, with one text that
  // does not repeat the URL.
  for (std::string bad : {"", "http://example.test/", "example.test", "ws://user@example.test/",
                          "wss://user:pw@example.test/", "ws:///path", "ws://a b/"}) {
    auto ep = ParseUrl(bad);
    ASSERT_FALSE(ep) << bad;
    EXPECT_EQ(ep.error().message(), "malformed ws or wss URL");
  }
}

TEST(HandshakeTest, Request) {
  auto ep = ParseUrl("ws://h.test:81/auth?q=1");
  ASSERT_TRUE(ep);
  // Two values under one name become two lines. CR and LF in a value turn into spaces, so the text
  // behind them stays part of that value and cannot start a header of its own.
  auto req =
      BuildRequest(*ep,
                   {{"Nimbrel-NoAuth-Regist", {"one", "two"}},
                    {"x-lower", {"v\r\nInjected: 1"}},
                    {"Nimbrel-NoAuth-ID", {std::string("ab\0cd\x01\x1f\x7f\tef\xc3\xa9", 13)}}},
                   "KEY");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->rfind("GET /auth?q=1 HTTP/1.1\r\n", 0), 0u) << *req;
  for (std::string line : {"Host: h.test:81\r\n", "Upgrade: websocket\r\n",
                           "Connection: Upgrade\r\n", "Sec-WebSocket-Key: KEY\r\n",
                           "Sec-WebSocket-Version: 13\r\n", "Nimbrel-NoAuth-Regist: one\r\n",
                           "Nimbrel-NoAuth-Regist: two\r\n", "x-lower: v  Injected: 1\r\n",
                           // Every control character becomes a space; other bytes stay.
                           "Nimbrel-NoAuth-ID: ab cd    ef\xc3\xa9\r\n"}) {
    // Looks for the line anywhere, so the order of the headers is left open.
    EXPECT_NE(req->find(line), std::string::npos) << line << " in " << *req;
  }
  EXPECT_EQ(req->find("User-Agent"), std::string::npos);
  EXPECT_EQ(req->substr(req->size() - 4), "\r\n\r\n");

  // A Host given by the caller takes the place of the one from the URL, and its zero byte, CR and
  // LF become three spaces.
  auto host = BuildRequest(*ep, {{"Host", {std::string("other.test\0\r\nX: 1", 17)}}}, "KEY");
  ASSERT_TRUE(host);
  EXPECT_NE(host->find("Host: other.test   X: 1\r\n"), std::string::npos) << *host;
  EXPECT_EQ(host->find("h.test"), std::string::npos);

  // Headers that belong to the handshake cannot be supplied by the caller, in whatever letter
  // case, and the message repeats the name as it was given.
  for (std::string name : {"Upgrade", "Connection", "Sec-Websocket-Key", "Sec-WebSocket-Version",
                           "sec-websocket-extensions"}) {
    auto r = BuildRequest(*ep, {{name, {"x"}}}, "KEY");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "websocket: duplicate header not allowed: " + name);
  }
  EXPECT_FALSE(BuildRequest(*ep, {{"Bad Name", {"x"}}}, "KEY"));
}

TEST(HandshakeTest, Responses) {
  // The same key and answer as in the AcceptKey test, so the good cases carry a matching
  // Sec-WebSocket-Accept.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    std::string head;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept,
       true},
      {"HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n" + accept,
       true},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept, false},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" + accept, false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: close\r\n" + accept,
       false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: wrong=\r\n",
       false},
  };
  for (const auto& c : cases) {
    // The four bytes after the empty line are a text frame "hi" that arrived together with the
    // response. They belong to the frame decoder, so parsing must stop before them.
    const std::string bytes = c.head + "Nimbrel-Set-NoAuth-ID: temp-key\r\n\r\n\x81\x02hi";
    auto parsed = ParseResponse(bytes);
    // Parsing succeeds even for the responses that are refused; only CheckResponse judges the
    // status, the two upgrade headers and the accept key.
    ASSERT_TRUE(parsed) << c.head;
    EXPECT_EQ(parsed->used, bytes.size() - 4) << c.head;  // the frame behind it is left over
    EXPECT_EQ(parsed->response.Get("nimbrel-set-noauth-id"), "temp-key");
    auto st = CheckResponse(parsed->response, key);
    EXPECT_EQ(st.has_value(), c.ok) << c.head;
    if (!st) {
      EXPECT_EQ(st.error().message(), "websocket: bad handshake");
    }
  }
  auto first = ParseResponse("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->response.status, "101 Switching Protocols");
  EXPECT_EQ(first->response.status_code, 101);

  for (std::string bad :
       {"garbage\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n", "HTTP/1.1 101 X\r\nNo colon\r\n\r\n"}) {
    EXPECT_FALSE(ParseResponse(bad)) << bad;
  }
  // Without the empty line the header is incomplete, which has its own text and does not count as
  // a malformed response.
  EXPECT_EQ(ParseResponse("HTTP/1.1 101 X\r\nUpgrade: websocket\r\n").error().message(),
            "unexpected EOF");
}

// Only a busy server's refusal carries its Retry-After on; the text stays the same.
TEST(HandshakeTest, RefusalCarriesTheWaitOfABusyServer) {
  using namespace std::chrono_literals;
  struct Case {
    std::string head;
    // Zero and no value differ: a date in the past means the wait is already over, while a missing
    // or unreadable header, or a status other than 429 and 503, gives no value.
    std::optional<std::chrono::nanoseconds> wait;
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\n", 2s},
      {"HTTP/1.1 429 Too Many Requests\r\nretry-after: 30\r\n", 30s},
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 0s},
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: later\r\n", std::nullopt},
      {"HTTP/1.1 503 Service Unavailable\r\n", std::nullopt},
      {"HTTP/1.1 500 Internal Server Error\r\nRetry-After: 2\r\n", std::nullopt},
      {"HTTP/1.1 401 Unauthorized\r\nRetry-After: 2\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = ParseResponse(c.head + "\r\n");
    ASSERT_TRUE(parsed) << c.head;
    auto st = CheckResponse(parsed->response, "dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_FALSE(st) << c.head;
    EXPECT_EQ(st.error().message(), "websocket: bad handshake");
    EXPECT_EQ(st.error().retry_after(), c.wait) << c.head;
  }
}

}  // namespace
// A field that fills the bound exactly: its name, ": " and a value.
std::string FieldOf(size_t size) { return "X-Big: " + std::string(size - 7, 'v') + "\r\n"; }

TEST(HandshakeTest, AnswersPastTheBoundsAreRefusedBeforeTheyAreParsed) {
  const std::string status = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
  // The bounds are spelled out in digits here while the inputs use the constants, so a changed
  // constant fails the test.
  const std::string field_error = "websocket: handshake response field over 65534 bytes";
  const std::string header_error = "websocket: handshake response header over 1048576 bytes";
  std::string many;  // just past 1 MiB in fields of 1000 bytes
  while (many.size() <= kMaxResponseHeader) many += FieldOf(998);
  // FieldOf leaves the line end out of its size, so the field at the bound passes although its
  // line is two bytes longer. The folded field has lines of about 40,000 and 30,000 bytes, each
  // within the bound, and is refused for their sum.
  const struct {
    const char* name;
    std::string head;  // up to the empty line
    std::string after;
    std::string error;  // empty: parsed
  } cases[] = {
      {"a field at the bound", status + FieldOf(kMaxResponseField), "", ""},
      {"a field one byte past it", status + FieldOf(kMaxResponseField + 1), "", field_error},
      // Beast's field storage would throw for this one.
      {"a value of 65,600 bytes", status + "X-Long: " + std::string(65600, 'l') + "\r\n", "",
       field_error},
      {"a field past it through a folded line",
       status + "X-Fold: " + std::string(40000, 'a') + "\r\n " + std::string(30000, 'b') + "\r\n",
       "", field_error},
      {"a header past 1 MiB", status + many, "", header_error},
      // What follows the header is the first frame: no line, and no bound.
      {"a large frame behind the header", status + FieldOf(kMaxResponseField),
       "\x82\x7f" + std::string(200000, 'p'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.head + "\r\n" + c.after;
    // The end of the empty line, where reading must stop; the bytes in after do not count.
    const size_t header = c.head.size() + 2;
    // At once, and in pieces as the connection feeds them.
    auto whole = ParseResponse(bytes);
    ResponseReader reader;
    commons::Result<size_t> used = size_t{0};
    // start is the first byte the reader has not taken and fed the end of what has arrived, so
    // bytes that Feed leaves over are offered again together with the next piece.
    size_t start = 0;
    for (size_t fed = 0; fed < bytes.size() && used && !reader.done();) {
      fed = std::min(bytes.size(), fed + 1500);
      used = reader.Feed(std::string_view(bytes).substr(start, fed - start));
      if (used) start += *used;
    }
    // Replaces the count of the last Feed with the total, to compare with the header's size. A
    // failure is left alone, since its message is checked below.
    if (used) used = start;
    if (c.error.empty()) {
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->used, header);
      ASSERT_TRUE(used) << used.error().message() << " fed in pieces";
      EXPECT_EQ(*used, header);
      // Upgrade and X-Big, the two fields in both of the heads that are accepted.
      EXPECT_EQ(whole->response.header.size(), 2u);
    } else {
      // Both routes must refuse with the same text, so the bounds do not depend on how the bytes
      // arrive.
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().message(), c.error);
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error().message(), c.error);
    }
  }
}

}  // namespace central::client::websocket
