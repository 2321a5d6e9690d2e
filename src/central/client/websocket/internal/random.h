// Unpredictable bytes for handshake keys and frame masks.
#pragma once

#include <cstddef>

namespace central::client::websocket::internal {

// Fills `out` from the kernel's generator, or OpenSSL's where the kernel has
// no getrandom. False only when neither can deliver.
bool FillRandom(void* out, size_t n);

}  // namespace central::client::websocket::internal
