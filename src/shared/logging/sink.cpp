// The logger's outputs: the standard streams, files opened for appending,
// memory for tests, and the combined output that writes each entry to all of
// them under one lock.
#include "shared/logging/sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commons/journal_stream.h"
#include "commons/output_stream.h"

namespace shared::logging {
namespace {

// A prefixed copy that grew for a huge entry is given back.
constexpr size_t kKeptBuffer = size_t{64} * 1024;

// Lower-case system error texts, as the rest of the system's messages read.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name, bool owned)
      : fd_(fd),
        name_(std::move(name)),
        owned_(owned),
        journal_(commons::IsJournalStream(fd)),
        stream_(fd, !owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }

  commons::Status Write(Level level, std::string_view data) override {
    if (journal_) {
      prefixed_.clear();
      bool at_line_start = at_line_start_;
      commons::AppendPrefixedLines(prefixed_, data, SyslogPrefix(level), at_line_start);
      const auto written = stream_.Write(prefixed_);
      // What was dropped never reached the stream: the line stays where it was.
      if (written.error == 0 && !written.dropped) at_line_start_ = at_line_start;
      if (prefixed_.capacity() > kKeptBuffer) std::string().swap(prefixed_);
      return StatusOf(written);
    }
    return StatusOf(stream_.Write(data));
  }

  commons::Status Sync() override {
    if (::fsync(fd_) == 0) return {};
    // Terminals, pipes and the like cannot be synchronised; that is no fault.
    if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return {};
    return commons::Fail("sync " + name_ + ": " + ErrnoText(errno));
  }

 private:
  commons::Status StatusOf(const commons::OutputStream::Outcome& written) const {
    if (written.error != 0)
      return commons::Fail("write " + name_ + ": " + ErrnoText(written.error));
    if (written.dropped) {
      const uint64_t n = written.dropped_in_a_row;
      return commons::Fail(fmt::format("write {}: output full, {} {} dropped", name_, n,
                                       n == 1 ? "entry" : "entries"));
    }
    return {};
  }

  int fd_;
  std::string name_;
  bool owned_;
  // The journal reads the priority from the start of each line; entries
  // whose line ending is no line feed share a line, and its first one's.
  const bool journal_;
  bool at_line_start_ = true;
  std::string prefixed_;  // the entry with its prefixes, reused
  // A reader that stops draining a pipe or socket costs each entry at most
  // a bounded wait, and then none until it drains again: the entries in
  // between are dropped, and each drop is reported with the count so far.
  commons::OutputStream stream_;
};

std::string JoinErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

}  // namespace

commons::Status MemorySink::Write(Level, std::string_view data) {
  commons::MutexLock lock(mutex_);
  data_.append(data);
  return {};
}

commons::Status MemorySink::Sync() {
  commons::MutexLock lock(mutex_);
  ++syncs_;
  return {};
}

std::string MemorySink::Contents() const {
  commons::MutexLock lock(mutex_);
  return data_;
}

int MemorySink::syncs() const {
  commons::MutexLock lock(mutex_);
  return syncs_;
}

commons::Result<std::vector<std::unique_ptr<Sink>>> OpenSinks(
    const std::vector<std::string>& paths) {
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<std::string> errors;
  for (const auto& path : paths) {
    if (path == "stdout") {
      sinks.push_back(std::make_unique<FdSink>(STDOUT_FILENO, "/dev/stdout", false));
    } else if (path == "stderr") {
      sinks.push_back(std::make_unique<FdSink>(STDERR_FILENO, "/dev/stderr", false));
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        errors.push_back("open " + path + ": " + ErrnoText(errno));
        continue;
      }
      sinks.push_back(std::make_unique<FdSink>(fd, path, true));
    }
  }
  if (!errors.empty()) return commons::Fail(JoinErrors(errors));  // closes what was opened
  return sinks;
}

commons::Status CombinedSink::Write(Level level, std::string_view data) {
  std::vector<std::string> errors;
  commons::MutexLock lock(mutex_);
  for (const auto& sink : sinks_) {
    if (auto st = sink->Write(level, data); !st) errors.push_back(st.error().message());
  }
  if (!errors.empty()) return commons::Fail(JoinErrors(errors));
  return {};
}

commons::Status CombinedSink::Sync() {
  std::vector<std::string> errors;
  commons::MutexLock lock(mutex_);
  for (const auto& sink : sinks_) {
    if (auto st = sink->Sync(); !st) errors.push_back(st.error().message());
  }
  if (!errors.empty()) return commons::Fail(JoinErrors(errors));
  return {};
}

}  // namespace shared::logging
