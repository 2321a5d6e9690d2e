// The RPC client: numbered calls matched to their responses, one-way
// notifications, and the reader thread that hands the server's messages to the
// callbacks. Locks nest in one order (dial, send, state, a call's queue; send,
// then the connection's own); the callback lock is never held with another,
// and no client lock is held while a callback runs.
#include "central/client/client.h"

#include <fmt/format.h>

#include <atomic>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "central/client/protocol/header.h"
#include "central/client/protocol/response.h"
#include "central/client/websocket/conn.h"
#include "commons/cond_var.h"
#include "commons/edge.h"
#include "commons/memory.h"
#include "commons/mutex.h"
#include "commons/progress.h"
#include "commons/thread.h"
#include "commons/thread_annotations.h"
#include "shared/logging/logger.h"

namespace central::client {

const commons::Error& ErrShutdown() {
  static const commons::Error kErr("connection is shut down");
  return kErr;
}

namespace {

// Past this size a message's records are emptied after it has been handled.
constexpr size_t kLargeMessage = size_t{1} << 20;

const commons::Error& ServerErrorKind() {
  static const commons::Error kKind("server error");
  return kKind;
}

const commons::Error& ErrNotConnected() {
  static const commons::Error kErr("connection is not established");
  return kErr;
}

// One call from its start to its completion. Not named Call: inside client
// that name is the method's.
struct CallRecord;

// Holds exactly one completed call; putting never waits.
class CallQueue {
 public:
  void Put(std::shared_ptr<CallRecord> call) EXCLUDES(slot_mutex_) {
    // Notified under the lock: the waiter owns the queue and may destroy it
    // as soon as it sees the slot filled.
    commons::MutexLock lock(slot_mutex_);
    slot_ = std::move(call);
    cv_.NotifyOne();
  }
  std::shared_ptr<CallRecord> Take() EXCLUDES(slot_mutex_) {
    commons::MutexLock lock(slot_mutex_);
    while (slot_ == nullptr) cv_.Wait(slot_mutex_);
    return std::move(slot_);
  }

 private:
  friend class client;  // whose lock order names slot_mutex_
  commons::Mutex slot_mutex_;
  commons::CondVar cv_;
  std::shared_ptr<CallRecord> slot_ GUARDED_BY(slot_mutex_);
};

struct CallRecord : std::enable_shared_from_this<CallRecord> {
  std::string Method;
  std::vector<std::string> Args;
  ResultTarget* Result = nullptr;
  std::optional<commons::Error> Error;
  CallQueue* Done = nullptr;

  void done() { Done->Put(shared_from_this()); }
};

// Named like its namespace on purpose: client is the system's own name for
// the one implementation of Client.
class client final : public Client {
 public:
  ~client() override;

  commons::Status Call(std::string_view method, const std::vector<std::string>& args,
                       ResultTarget* result) override;
  commons::Result<HandshakeResponse> Dial(const Endpoint& endpoint,
                                          const DialOptions& options) override;
  commons::Status Notify(std::string_view method, const std::vector<std::string>& args) override;
  void OnClose(OnCloseFunc cb) override;
  void OnEnd(OnEndFunc cb) override;
  void OnNotify(OnNotifyFunc cb) override;
  commons::Status Shutdown(const commons::Context& ctx) override;

 private:
  std::shared_ptr<CallRecord> goCall(std::string_view method, const std::vector<std::string>& args,
                                     ResultTarget* result, CallQueue* done);
  void sendCall(const std::shared_ptr<CallRecord>& call) EXCLUDES(sendMutex_, mutex_);
  void input() EXCLUDES(sendMutex_, mutex_, callback_mutex_);
  // The read loop of input(): returns the error that ended it.
  commons::Error ReadMessages() EXCLUDES(sendMutex_, mutex_, callback_mutex_);
  commons::Status onResponse(const protocol::Response& res) EXCLUDES(mutex_);
  // The reader's copy of the notification callback, taken again only when
  // OnNotify has changed it, so that a burst takes no lock per message.
  struct NotifySlot {
    std::shared_ptr<const OnNotifyFunc> handler;
    uint64_t generation = 0;
  };
  // They run callbacks, which may call back in: no client lock is held.
  void onNotification(const protocol::Notification& noti, NotifySlot& slot)
      EXCLUDES(dial_mutex_, sendMutex_, mutex_, callback_mutex_);
  void connCloseHandler(int code, const std::string& text)
      EXCLUDES(dial_mutex_, sendMutex_, mutex_, callback_mutex_);

  // Locks are taken in the order dial_mutex_, sendMutex_, mutex_, then a
  // call's queue; any of them may be skipped. Under sendMutex_ the
  // connection takes its own write lock, then the transport's SSL lock.
  // callback_mutex_ is taken alone.
  commons::Mutex dial_mutex_;  // one Dial at a time

  // Written by Dial only, under both sendMutex_ and mutex_, so that holding
  // either is enough to read it; the reader thread starts after it is set.
  std::unique_ptr<websocket::Conn> conn_;

  commons::Mutex sendMutex_ ACQUIRED_AFTER(dial_mutex_)
      ACQUIRED_BEFORE(websocket::Conn::write_mutex);
  protocol::Request request_ GUARDED_BY(sendMutex_);
  protocol::Notification notification_ GUARDED_BY(sendMutex_);
  std::string out_ GUARDED_BY(sendMutex_);  // the written message

  commons::Mutex mutex_ ACQUIRED_AFTER(sendMutex_) ACQUIRED_BEFORE(CallQueue::slot_mutex_);
  uint64_t requestID_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<uint64_t, std::shared_ptr<CallRecord>> pending_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  bool shutdown_ GUARDED_BY(mutex_) = false;

  // The callback slots may change while the reader runs them: they are
  // copied out under their own lock, never held while a callback runs.
  commons::Mutex callback_mutex_;
  std::shared_ptr<const OnNotifyFunc> onNotifyHandler_ GUARDED_BY(callback_mutex_);
  // Counts the changes of onNotifyHandler_; written under callback_mutex_.
  std::atomic<uint64_t> notify_generation_{0};
  std::vector<OnCloseFunc> onCloseHandlers_ GUARDED_BY(callback_mutex_);
  std::vector<OnEndFunc> on_end_handlers_ GUARDED_BY(callback_mutex_);

  // Set by the destructor: the owner is done with the connection, so its end
  // is no news worth a line.
  std::atomic<bool> discarding_{false};

  std::thread reader_;
};

client::~client() {
  discarding_.store(true, std::memory_order_relaxed);
  {
    commons::MutexLock lock(mutex_);
    closing_ = true;
  }
  if (conn_) (void)conn_->Close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

commons::Status client::Call(std::string_view method, const std::vector<std::string>& args,
                             ResultTarget* result) {
  if (reader_.get_id() == std::this_thread::get_id()) {
    // The reader runs this callback and so cannot read the answer.
    return commons::Fail("call from a callback of the same client would never be answered");
  }
  CallQueue done;
  goCall(method, args, result, &done);
  std::shared_ptr<CallRecord> call = done.Take();
  if (call->Error) return std::unexpected(*call->Error);
  return {};
}

std::shared_ptr<CallRecord> client::goCall(std::string_view method,
                                           const std::vector<std::string>& args,
                                           ResultTarget* result, CallQueue* done) {
  auto call = std::make_shared<CallRecord>();
  call->Method = std::string(method);
  call->Args = args;
  call->Result = result;
  call->Done = done;
  sendCall(call);
  return call;
}

void client::sendCall(const std::shared_ptr<CallRecord>& call) {
  commons::MutexLock send_lock(sendMutex_);
  uint64_t id;
  {
    commons::MutexLock lock(mutex_);
    if (shutdown_ || closing_) {
      call->Error = ErrShutdown();
      call->done();
      return;
    }
    if (!conn_) {
      call->Error = ErrNotConnected();
      call->done();
      return;
    }
    id = ++requestID_;
    pending_.emplace(id, call);
  }
  request_.Protocol.assign(protocol::kProtocol);
  request_.Method = call->Method;
  request_.Params = call->Args;
  request_.ID = id;
  out_.clear();
  protocol::Write(request_, out_);
  auto st = conn_->WriteMessage(websocket::kText, out_);
  if (!st) {
    std::shared_ptr<CallRecord> still;
    {
      commons::MutexLock lock(mutex_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        still = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (still) {
      still->Error = st.error();
      still->done();
    }
  }
}

commons::Result<HandshakeResponse> client::Dial(const Endpoint& endpoint,
                                                const DialOptions& options) {
  commons::MutexLock dial_lock(dial_mutex_);
  {
    commons::MutexLock lock(mutex_);
    if (conn_) return commons::Fail("websocket: already connected");
    if (closing_) return commons::Fail(ErrShutdown());
  }
  auto dialed = websocket::Conn::Dial(endpoint, options);
  if (!dialed) return std::unexpected(dialed.error());
  auto& [conn, response] = *dialed;
  // Replaces the layer's own handling: a close frame is never answered.
  conn->SetCloseHandler(
      [this](int code, const std::string& text) { connCloseHandler(code, text); });
  {
    commons::MutexLock send_lock(sendMutex_);
    commons::MutexLock lock(mutex_);
    conn_ = std::move(conn);
  }
  auto reader = commons::StartThread(
      "reader thread", [this] { input(); },
      [](const commons::Error& e) {
        shared::logging::Log().Error("Client: Reader error[" + e.message() + "]");
      });
  if (!reader) {
    // Without a reader nobody would read the connection: it goes, and the
    // client is as one whose Dial failed.
    std::unique_ptr<websocket::Conn> unread;
    {
      commons::MutexLock send_lock(sendMutex_);
      commons::MutexLock lock(mutex_);
      unread = std::move(conn_);
    }
    (void)unread->Close();
    return std::unexpected(reader.error());
  }
  reader_ = std::move(*reader);
  return std::move(response);
}

commons::Status client::Notify(std::string_view method, const std::vector<std::string>& args) {
  commons::MutexLock send_lock(sendMutex_);
  if (!conn_) return std::unexpected(ErrNotConnected());
  notification_.Protocol.assign(protocol::kProtocol);
  notification_.Method.assign(method);
  notification_.Params = args;
  out_.clear();
  protocol::Write(notification_, out_);
  return conn_->WriteMessage(websocket::kText, out_);
}

void client::OnClose(OnCloseFunc cb) {
  commons::MutexLock lock(callback_mutex_);
  onCloseHandlers_.push_back(std::move(cb));
}

void client::OnEnd(OnEndFunc cb) {
  commons::MutexLock lock(callback_mutex_);
  on_end_handlers_.push_back(std::move(cb));
}

void client::OnNotify(OnNotifyFunc cb) {
  auto slot = cb ? std::make_shared<const OnNotifyFunc>(std::move(cb)) : nullptr;
  commons::MutexLock lock(callback_mutex_);
  onNotifyHandler_ = std::move(slot);
  notify_generation_.fetch_add(1);
}

commons::Status client::Shutdown(const commons::Context&) {
  websocket::Conn* conn;
  {
    commons::MutexLock lock(mutex_);
    if (closing_) return std::unexpected(ErrShutdown());
    closing_ = true;
    conn = conn_.get();
  }
  if (conn == nullptr) return {};
  return conn->Close();
}

commons::Error client::ReadMessages() {
  protocol::Notification noti;
  protocol::Response res;
  NotifySlot notify;
  commons::Error err = ErrShutdown();
  auto& log = shared::logging::Log();
  size_t last_size = 0;
  for (;;) {
    // The records a large message was read into hold large buffers: they go
    // before the next read, and the heap gives the memory back.
    if (last_size > kLargeMessage) {
      {
        // Swapped out, not assigned over: an assigned string keeps its buffer.
        protocol::Notification old_noti;
        protocol::Response old_res;
        std::swap(noti, old_noti);
        std::swap(res, old_res);
      }
      commons::TrimHeap();
    }
    auto msg = [&] {
      // Waiting for the server: however long, the reader answers.
      commons::ProgressWaiting waiting;
      return conn_->ReadMessage();
    }();
    if (!msg) {
      if (!discarding_.load(std::memory_order_relaxed)) {
        log.Error("Client: Reader error[" + msg.error().message() + "]");
      }
      err = msg.error();
      break;
    }
    last_size = msg->payload.size();
    // Messages are text or binary; the line is made once for each.
    static const std::string kTypeLines[] = {"Client: messageType:1", "Client: messageType:2"};
    if (msg->type == websocket::kText || msg->type == websocket::kBinary) {
      log.Debug(kTypeLines[msg->type - 1]);
    } else {
      log.Debug(fmt::format("Client: messageType:{}", msg->type));
    }
    // A message with a method is a notification; anything else must be a
    // response (a response fits the notification shape too, with no method).
    if (protocol::ReadNotification(msg->payload, noti) && !noti.Method.empty()) {
      onNotification(noti, notify);
      continue;
    }
    if (auto st = protocol::ReadResponse(msg->payload, res); !st) {
      log.Error("Client: Decode error[" + st.error().message() + "]");
      err = st.error();
      break;
    }
    if (auto st = onResponse(res); !st) {
      log.Error("Client: Response error[" + st.error().message() + "]");
      err = st.error();
      break;
    }
  }
  return err;
}

void client::input() {
  // Each message's handling is a step the watchdog bounds.
  commons::ProgressTask progress("reader");
  auto& log = shared::logging::Log();
  commons::Error err = ErrShutdown();
  // Whatever the reading throws (a failed allocation) ends this reader like
  // a read error; the process goes on.
  (void)commons::AtEdge([&] { err = ReadMessages(); },
                        [&](const commons::Error& e) {
                          err = e;
                          log.Error("Client: Reader error[" + e.message() + "]");
                        });
  // The connection layer reports a lost connection as a close (1006), never
  // as a bare end of stream, so the error stands as it is.
  bool closing;
  {
    commons::MutexLock send_lock(sendMutex_);
    commons::MutexLock lock(mutex_);
    shutdown_ = true;
    closing = closing_;
    for (auto& [id, call] : pending_) {
      call->Error = err;
      call->done();
    }
    pending_.clear();
  }
  if (closing) return;
  log.Debug("Client: client protocol error:" + err.message());
  std::vector<OnEndFunc> handlers;
  {
    commons::MutexLock lock(callback_mutex_);
    handlers = on_end_handlers_;
  }
  for (const auto& h : handlers) h(err);
}

commons::Status client::onResponse(const protocol::Response& res) {
  std::shared_ptr<CallRecord> call;
  {
    commons::MutexLock lock(mutex_);
    auto it = pending_.find(res.ID);
    if (it == pending_.end()) return {};
    call = std::move(it->second);
    pending_.erase(it);
  }
  if (res.Error) {
    // Any error member fails the call; only -32603 with a message is the
    // server's own text alone.
    const auto& e = *res.Error;
    if (e.Code == protocol::kInternalError && e.Message) {
      call->Error = ServerError(*e.Message);
    } else if (e.Message) {
      call->Error = ServerError(fmt::format("server error {}: {}", e.Code, *e.Message));
    } else {
      call->Error = ServerError(fmt::format("server error {}", e.Code));
    }
    call->done();
    return {};
  }
  if (res.Result) {
    commons::Status st = call->Result != nullptr
                             ? call->Result->Decode(*res.Result)
                             : commons::Status(commons::Fail("no target for the result"));
    if (!st) {
      call->Error = commons::Error("reading body " + st.error().message());
      call->done();
      return st;
    }
  }
  call->done();
  return {};
}

void client::onNotification(const protocol::Notification& noti, NotifySlot& slot) {
  if (notify_generation_.load() != slot.generation) {
    commons::MutexLock lock(callback_mutex_);
    slot.handler = onNotifyHandler_;
    slot.generation = notify_generation_.load();
  }
  if (slot.handler) (*slot.handler)(noti.Method, noti.Params);
}

void client::connCloseHandler(int code, const std::string& text) {
  std::vector<OnCloseFunc> handlers;
  {
    commons::MutexLock lock(callback_mutex_);
    handlers = onCloseHandlers_;
  }
  // Run from inside the read: a step of their own.
  commons::ProgressStep step;
  for (const auto& h : handlers) h(code, text);
}

}  // namespace

commons::Error ServerError(std::string text) {
  return commons::Error::Wrap(std::move(text), ServerErrorKind());
}

bool IsServerError(const commons::Error& err) { return err.Is(ServerErrorKind()); }

std::unique_ptr<Client> NewClient() { return std::make_unique<client>(); }

commons::Result<HandshakeResponse> DialUrl(Client& client, std::string_view url,
                                           const DialOptions& options) {
  auto endpoint = ParseUrl(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  return client.Dial(*endpoint, options);
}

}  // namespace central::client
