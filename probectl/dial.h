// check --dial: TCP and, for wss, TLS to the central server, as far as the
// agent's dial goes before its WebSocket handshake.
#pragma once

#include <chrono>
#include <string>

#include "probectl/findings.h"

namespace probectl {

// Reaches the server of `url` (already known to be a ws or wss URL) and adds
// what happened: the address connected to and, for wss, the certificate's
// subject, issuer and expiry; or the exact error. A dial that has not ended
// after `limit` is reported as such and left behind: the caller ends the
// process without waiting for it.
void Dial(const std::string& url, std::chrono::milliseconds limit, Findings& findings);

}  // namespace probectl
