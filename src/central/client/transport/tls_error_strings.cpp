/*
 * Queues the error tables OpenSSL asks to register and passes them on when LoadTlsErrorStrings is
 * first called. One mutex guards the queue and the flag that sends later requests straight to the
 * real function. Without the deferral macro, only an empty LoadTlsErrorStrings is built.
 */
#include "central/client/transport/internal/tls_error_strings.h"

#if defined(NIMBREL_DEFER_TLS_ERROR_STRINGS)
#include <openssl/err.h>

#include <array>
#include <cstddef>

#include "commons/mutex.h"
#include "commons/thread_annotations.h"

// The link sends OpenSSL's own calls here (-Wl,--wrap), which makes the names.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" int __real_ERR_load_strings_const(const ERR_STRING_DATA* str);
extern "C" int __wrap_ERR_load_strings_const(const ERR_STRING_DATA* str);
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace {

// Constant-initialised: OpenSSL may ask before any constructor has run.
constinit commons::Mutex g_mutex;
std::array<const ERR_STRING_DATA*, 128> g_deferred GUARDED_BY(g_mutex){};
size_t g_count GUARDED_BY(g_mutex) = 0;
bool g_loaded GUARDED_BY(g_mutex) = false;

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" int __wrap_ERR_load_strings_const(const ERR_STRING_DATA* str) {
  {
    commons::MutexLock lock(g_mutex);
    // With 128 tables queued, the 129th request falls through and loads at once, so none is
    // dropped.
    if (!g_loaded && g_count < g_deferred.size()) {
      g_deferred[g_count++] = str;
      return 1;
    }
  }
  return __real_ERR_load_strings_const(str);
}

namespace central::client::transport::internal {

void LoadTlsErrorStrings() {
  commons::MutexLock lock(g_mutex);
  if (g_loaded) return;
  // Set under the lock held through the loop: a concurrent caller waits, then returns with the
  // texts in place.
  g_loaded = true;
  for (size_t i = 0; i < g_count; ++i) __real_ERR_load_strings_const(g_deferred[i]);
  g_count = 0;
}

}  // namespace central::client::transport::internal

#else

namespace central::client::transport::internal {

void LoadTlsErrorStrings() {}

}  // namespace central::client::transport::internal

#endif
