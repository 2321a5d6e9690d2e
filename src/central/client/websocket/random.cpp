// Random bytes for handshake keys and frame masks, from the kernel first and
// from OpenSSL only when the kernel cannot deliver.
#include "central/client/websocket/internal/random.h"

#include <sys/random.h>

#include <cerrno>
#include <climits>

#include "central/client/transport/internal/tls_library.h"

namespace central::client::websocket::internal {

// The kernel is asked first: OpenSSL's generator costs a quarter of a
// megabyte of tables and its configuration load on first use, which a plain
// ws:// agent would otherwise pay at every start for 16 bytes.
bool FillRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(p + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (done == n) return true;
  const auto& tls = central::client::transport::internal::Tls();
  return tls && n - done <= INT_MAX &&
         (*tls)->RAND_bytes(p + done, static_cast<int>(n - done)) == 1;
}

}  // namespace central::client::websocket::internal
