// What an agent that reconnects holds in memory of its state documents
// while they cannot be written (a read-only or full configuration
// directory): the temporary key of a registration and the identifier of an
// acceptance. Without it a failed save could not be tried again: the next
// round would register anew and the probe would get a second identity.
//
// Owned by the lifecycle, which hands it to every round's handlers through
// their hooks; it outlives the rounds. Callable from any thread (the
// background task and the connections' readers).
#pragma once

#include <optional>
#include <string>

#include "commons/mutex.h"
#include "commons/thread_annotations.h"

namespace commons {

class HeldState {
 public:
  // A temporary key the server issued whose save failed. An empty key is
  // not held: it registers again, as a stored one would.
  void HoldKey(const std::string& key);
  // The key not yet stored, if any.
  std::optional<std::string> Key() const;
  // A save stored `key`: it is no longer held (a different key stays).
  void KeyStored(const std::string& key);

  // The identifier of the latest acceptance, held while its probe.json
  // could not be written, for the probe connections of that round; unset
  // once an acceptance's probe.json was written.
  void HoldId(const std::string& id);
  void IdStored();
  std::optional<std::string> Id() const;

 private:
  mutable Mutex mutex_;
  std::optional<std::string> key_ GUARDED_BY(mutex_);
  std::optional<std::string> id_ GUARDED_BY(mutex_);
};

}  // namespace commons
