// Where the logger's bytes go: standard output, standard error, files opened
// for appending, or (in tests) memory. A combined output writes each entry to
// every member in order under one lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/mutex.h"
#include "commons/thread_annotations.h"
#include "shared/logging/level.h"

namespace shared::logging {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `data`, an entry (or a report) at `level`, or returns why
  // not. Only an output that marks its lines with their priority (the
  // journal) looks at the level.
  virtual commons::Status Write(Level level, std::string_view data) = 0;
  // Makes what was written durable (files are synchronised to disk).
  virtual commons::Status Sync() = 0;
};

// Keeps everything written, for tests.
class MemorySink : public Sink {
 public:
  commons::Status Write(Level level, std::string_view data) override;
  commons::Status Sync() override;
  std::string Contents() const;
  int syncs() const;

 private:
  mutable commons::Mutex mutex_;
  std::string data_ GUARDED_BY(mutex_);
  int syncs_ GUARDED_BY(mutex_) = 0;
};

// Drops everything.
class DiscardSink : public Sink {
 public:
  commons::Status Write(Level, std::string_view) override { return {}; }
  commons::Status Sync() override { return {}; }
};

// Opens "stdout", "stderr" or a file path (appending, created 0644 less the
// file-creation mask). Every path is tried; on any failure the files already
// opened are closed and the failures are joined by "; ". A pipe, socket or
// terminal among them is written as commons::OutputStream writes: an entry
// that finds no room in time is dropped, and its write fails with
// "write <name>: output full, <n> entries dropped" (n counting the drops
// since an entry last went through). A standard stream that is the journal
// (JOURNAL_STREAM, see commons/journal_stream.h) gets every line of an entry
// prefixed with the entry's syslog priority; every other output gets the
// bytes as they are.
commons::Result<std::vector<std::unique_ptr<Sink>>> OpenSinks(
    const std::vector<std::string>& paths);

// Writes to each member in order, one write per member, under one lock.
class CombinedSink {
 public:
  explicit CombinedSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  // Every member is written even when one fails; the failures are joined by
  // "; ".
  commons::Status Write(Level level, std::string_view data);
  commons::Status Sync();

 private:
  commons::Mutex mutex_;
  // Fixed at construction; every use of a member is under mutex_.
  const std::vector<std::shared_ptr<Sink>> sinks_ GUARDED_BY(mutex_);
};

}  // namespace shared::logging
