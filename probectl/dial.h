// check --dial: what the agent's admission dial meets at the central
// server, short of registering: TCP, TLS for wss, and the WebSocket
// handshake at the admission endpoint without the agent's headers.
#pragma once

#include <chrono>
#include <string>

#include "probectl/findings.h"

namespace probectl {

// Reaches the server of `url` (the central URL, already known to be a ws or
// wss URL) and adds what happened: the address connected to, for wss the
// certificate's subject, issuer and expiry, and the server's answer to the
// handshake at url + "/auth" (its status line; a refusal with its status
// code and Retry-After); or the exact error. A dial that has not ended after
// `limit` is reported as such and left behind: the caller ends the process
// without waiting for it.
void Dial(const std::string& url, std::chrono::nanoseconds limit, Findings& findings);

}  // namespace probectl
