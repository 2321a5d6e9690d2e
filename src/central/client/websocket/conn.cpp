// One client WebSocket connection: the dial and the handshake, then whole
// messages read (pings answered on the way) and masked frames written.
#include "central/client/websocket/conn.h"

#include <cstring>

#include "central/client/transport/transport.h"
#include "central/client/websocket/handshake.h"
#include "central/client/websocket/internal/random.h"
#include "commons/duration.h"
#include "commons/memory.h"

namespace central::client::websocket {
namespace {

constexpr size_t kDefaultBuf = 4096;
// Room for the largest frame the decoder keeps back whole: a control frame
// with its header.
constexpr size_t kMinReadBuf = 256;

// The read size while more is waiting than the link's own buffer holds.
constexpr size_t kChunk = size_t{64} * 1024;

size_t BufSize(int n) { return n <= 0 ? kDefaultBuf : static_cast<size_t>(n); }

commons::Error HandshakeTimedOut(std::chrono::nanoseconds limit) {
  return commons::Error("websocket: handshake not done within " + commons::FormatDuration(limit));
}

}  // namespace

Conn::Conn(std::unique_ptr<transport::Transport> link, size_t read_buf, size_t write_buf)
    : transport_(std::move(link)),
      read_buf_(std::max(read_buf, kMinReadBuf)),
      rbuf_(read_buf_, '\0'),
      write_buf_(write_buf) {}

Conn::~Conn() = default;

commons::Result<std::pair<std::unique_ptr<Conn>, HandshakeResponse>> Conn::Dial(
    const Endpoint& endpoint, const DialOptions& options) {
  const Liveness& liveness = options.liveness;
  transport::Deadline deadline;
  if (liveness.handshake_timeout) {
    deadline = std::chrono::steady_clock::now() + *liveness.handshake_timeout;
  }
  // A wait cut short by the deadline says which limit it was.
  const auto fail = [&](const commons::Error& e) {
    return std::unexpected(deadline && e.Is(transport::ErrTimeout())
                               ? HandshakeTimedOut(*liveness.handshake_timeout)
                               : e);
  };

  const std::string key = NewKey();
  auto request = BuildRequest(endpoint, options.header, key);
  if (!request) return std::unexpected(request.error());

  transport::TcpOptions tcp{.deadline = deadline};
  if (liveness.keepalive) {
    tcp.keepalive =
        transport::TcpKeepalive{liveness.keepalive->interval, liveness.keepalive->timeout};
  }
  auto fd = transport::DialTcp(endpoint.host, endpoint.port, tcp);
  if (!fd) return fail(fd.error());
  std::unique_ptr<transport::Transport> link;
  if (endpoint.tls) {
    auto tls = transport::Transport::ClientTls(*fd, endpoint.host, deadline);
    if (!tls) return fail(tls.error());
    link = std::move(*tls);
  } else {
    link = transport::Transport::Plain(*fd);
  }
  if (auto st = link->Write(*request, deadline); !st) return fail(st.error());

  std::unique_ptr<Conn> conn(
      new Conn(std::move(link), BufSize(options.readBufSize), BufSize(options.writeBufSize)));
  // The answer is read into the connection's buffer: bytes after it are
  // the first frames.
  ResponseReader reader;
  std::string& buf = conn->rbuf_;
  size_t start = 0, end = 0;
  while (!reader.done()) {
    if (end == buf.size()) buf.resize(buf.size() * 2);
    auto got = conn->transport_->Read(buf.data() + end, buf.size() - end, deadline);
    if (!got) return fail(got.error());
    if (*got == 0) return commons::Fail("unexpected EOF");
    end += *got;
    auto used = reader.Feed(std::string_view(buf.data() + start, end - start));
    if (!used) return std::unexpected(used.error());
    start += *used;
  }
  HandshakeResponse response = reader.Take();
  if (options.answered) options.answered(response);
  if (auto st = CheckResponse(response, key); !st) return std::unexpected(st.error());
  conn->rstart_ = start;
  conn->rend_ = end;
  if (liveness.keepalive) {
    conn->keepalive_ = liveness.keepalive;
    conn->last_heard_ = std::chrono::steady_clock::now();
  }
  return std::make_pair(std::move(conn), std::move(response));
}

commons::Result<size_t> Conn::ReadSome(char* buf, size_t n) {
  if (!keepalive_) return transport_->Read(buf, n);
  for (;;) {
    const auto deadline =
        ping_sent_ ? *ping_sent_ + keepalive_->timeout : last_heard_ + keepalive_->interval;
    auto got = transport_->Read(buf, n, deadline);
    if (got) {
      // One clock reading per read that brought bytes: a busy link costs
      // nothing more, and never sees a ping.
      if (*got > 0) {
        last_heard_ = std::chrono::steady_clock::now();
        ping_sent_.reset();
      }
      return got;
    }
    if (!got.error().Is(transport::ErrTimeout())) return got;
    if (ping_sent_) {
      return commons::Fail("websocket: no pong within " +
                           commons::FormatDuration(keepalive_->timeout));
    }
    // Under the write lock like every frame; a ping that cannot go out
    // within the time limit ends the link as a missing pong would.
    const auto now = std::chrono::steady_clock::now();
    if (auto st = WriteFrames(kPing, {}, now + keepalive_->timeout); !st) {
      return std::unexpected(st.error());
    }
    ping_sent_ = now;
  }
}

commons::Result<Conn::Message> Conn::ReadMessage() {
  if (read_error_) return std::unexpected(*read_error_);
  const auto fail = [&](commons::Error e) {
    read_error_ = e;
    return std::unexpected(std::move(e));
  };
  for (;;) {
    size_t used = 0;
    const auto event =
        decoder_.Decode(std::string_view(rbuf_.data() + rstart_, rend_ - rstart_), &used);
    rstart_ += used;
    switch (event) {
      case FrameDecoder::Event::kMessage:
        return Message{decoder_.message_type(), decoder_.payload()};
      case FrameDecoder::Event::kPing:
        if (auto st = WriteFrames(kPong, decoder_.payload()); !st) return fail(st.error());
        continue;
      case FrameDecoder::Event::kPong:
        continue;
      case FrameDecoder::Event::kClose:
        if (close_handler_) close_handler_(decoder_.close_code(), decoder_.close_text());
        return fail(commons::Error(CloseErrorText(decoder_.close_code(), decoder_.close_text())));
      case FrameDecoder::Event::kError:
        return fail(commons::Error(decoder_.error()));
      case FrameDecoder::Event::kNeedMore:
        break;
    }
    // What is left is at most a frame header or a control frame: move it to
    // the front and read more behind it.
    if (rstart_ == rend_) {
      rstart_ = rend_ = 0;
    } else if (rstart_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
    }
    commons::Result<size_t> got;
    const uint64_t left = decoder_.payload_left();
    if (rend_ == 0 && left >= read_buf_) {
      // A large payload goes straight into the message, in pieces that grow
      // with what has arrived, not with what the header claims.
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(left, std::max(kChunk, decoder_.gathered())));
      got = decoder_.ReadPayload(n, [&](char* p, size_t k) { return ReadSome(p, k); });
      if (got && *got > 0) {
        last_read_ = *got;
        continue;
      }
    } else {
      if (rbuf_.size() > read_buf_ && last_read_ < read_buf_ && rend_ < read_buf_) {
        // The stream has calmed down: back to the buffer the link asked for.
        rbuf_.resize(read_buf_);
        rbuf_.shrink_to_fit();
      }
      if (rend_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
      const size_t space = rbuf_.size() - rend_;
      got = ReadSome(rbuf_.data() + rend_, space);
      if (got && *got > 0) {
        rend_ += *got;
        last_read_ = *got;
        // A read that fills the buffer leaves more waiting: larger pieces
        // from now on, fewer calls for a burst of messages.
        if (*got == space && rbuf_.size() < kChunk) rbuf_.resize(kChunk);
        continue;
      }
    }
    if (!got) return fail(got.error());
    return fail(commons::Error(CloseErrorText(kCloseAbnormal, "unexpected EOF")));
  }
}

void Conn::NextMask(uint8_t mask[4]) {
  if (mask_pos_ + 4 > sizeof masks_) {
    if (!internal::FillRandom(masks_, sizeof masks_)) {
      // Masks only need to differ from frame to frame for the peer; keep
      // going with the bytes we have, shifted.
      for (size_t i = 0; i < sizeof masks_; ++i)
        masks_[i] = static_cast<uint8_t>(masks_[i] * size_t{31} + i + 1);
    }
    mask_pos_ = 0;
  }
  std::memcpy(mask, masks_ + mask_pos_, 4);
  mask_pos_ += 4;
}

commons::Status Conn::WriteFrames(uint8_t opcode, std::string_view payload,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  commons::MutexLock lock(write_mutex);
  wbuf_.clear();
  uint8_t mask[4];
  if (payload.size() <= write_buf_) {
    NextMask(mask);
    AppendFrame(wbuf_, opcode, true, payload, mask);
  } else {
    for (size_t off = 0; off < payload.size(); off += write_buf_) {
      NextMask(mask);
      const size_t n = std::min(write_buf_, payload.size() - off);
      AppendFrame(wbuf_, off == 0 ? opcode : uint8_t{kContinuation}, off + n == payload.size(),
                  payload.substr(off, n), mask);
    }
  }
  auto st = transport_->Write(wbuf_, deadline);
  // One large message must not pin its buffer for the life of the link.
  commons::ReleaseLarge(wbuf_, 1u << 20);
  return st;
}

commons::Status Conn::WriteMessage(uint8_t opcode, std::string_view payload) {
  return WriteFrames(opcode, payload);
}

commons::Status Conn::Close() { return transport_->Close(); }

}  // namespace central::client::websocket
