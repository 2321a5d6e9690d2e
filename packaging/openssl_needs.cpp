// Never shipped: a program that links every OpenSSL function of the agent's
// table, so that dpkg-shlibdeps can state which libssl3 the package needs
// although the agent itself loads the library only when it first dials
// wss://.
#include <cstdio>

#include "central/client/transport/internal/tls_library.h"

int main() {
  // Their addresses, so that the link keeps every one of them.
  const void* const used[] = {
#define NIMBREL_TLS_ADDRESS(name) reinterpret_cast<const void*>(&::name),
      NIMBREL_TLS_FUNCTIONS(NIMBREL_TLS_ADDRESS)
#undef NIMBREL_TLS_ADDRESS
  };
  std::printf("%zu OpenSSL functions\n", sizeof used / sizeof used[0]);
  return 0;
}
