// What the admission handler does when the server refuses the stored
// temporary key (HTTP 401 or 403): it tells the operator once per process
// what happened and what to do, and keeps a note beside its state
// (rejected.json) for probectl state. A later handshake with the key that
// succeeds removes the note. The handler's Serve calls these, on the
// background task; the once-only memory is the process's, since every
// reconnection round makes a new handler.
#pragma once

#include <string>

#include "config/agent_paths.h"

namespace auth {

// The refusals that mean the server does not know the key.
bool RefusesTheKey(int http_status);

// Logs, the first time in this process for this directory and key, at
// error: "Auth: the server does not know the stored key[****abcd] (HTTP
// 401): run `probectl reset` to register anew". Writes the note (mode 0600)
// unless it already holds this key and status, so that its date stays the
// first refusal's; a note that cannot be written is reported with that
// line.
void NoteRefusedKey(const config::AgentPaths& paths, const std::string& key, int http_status);

// Removes the note, when there is one.
void ForgetRefusedKey(const config::AgentPaths& paths);

}  // namespace auth
