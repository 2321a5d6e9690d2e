// The table of OpenSSL's functions: their addresses where OpenSSL is linked
// in, or what dlsym finds in the shared libssl that the package loads at
// the first TLS use.
#include "central/client/transport/internal/tls_library.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

namespace central::client::transport::internal {

std::string TlsLibraryFile() { return "libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR); }

commons::Result<TlsLibrary> LoadTlsLibrary(const std::string& file) {
  // Kept open for the life of the process: sessions and contexts made from
  // it may live that long.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return commons::Fail("tls: cannot load " + file + ": " + (why != nullptr ? why : "unknown"));
  }
  TlsLibrary lib;
  std::string missing;
  // dlsym on the handle searches libssl and the libcrypto it needs.
#define NIMBREL_TLS_LOOKUP(name)                                           \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name)); \
  if (lib.name == nullptr && missing.empty()) missing = #name;
  NIMBREL_TLS_FUNCTIONS(NIMBREL_TLS_LOOKUP)
#undef NIMBREL_TLS_LOOKUP
  if (!missing.empty()) {
    ::dlclose(handle);
    return commons::Fail("tls: " + file + " has no " + missing);
  }
  return lib;
}

const commons::Result<const TlsLibrary*>& Tls() {
  // Made once; never destroyed, as the sessions that use it may outlive main.
  static const auto* const kTable = [] {
#if defined(NIMBREL_LOAD_OPENSSL)
    auto loaded = LoadTlsLibrary(TlsLibraryFile());
    if (!loaded) return new commons::Result<const TlsLibrary*>(std::unexpected(loaded.error()));
    return new commons::Result<const TlsLibrary*>(new TlsLibrary(*loaded));
#else
    auto* lib = new TlsLibrary;
#define NIMBREL_TLS_LINKED(name) lib->name = &::name;
    NIMBREL_TLS_FUNCTIONS(NIMBREL_TLS_LINKED)
#undef NIMBREL_TLS_LINKED
    return new commons::Result<const TlsLibrary*>(lib);
#endif
  }();
  return *kTable;
}

const TlsLibrary& LoadedTls() { return **Tls(); }

}  // namespace central::client::transport::internal
