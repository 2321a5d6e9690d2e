// The OpenSSL functions the agent calls, in one table: the TLS transport's,
// and the random generator the frame masks fall back on. Where OpenSSL is
// linked in, the table holds their addresses. The package links no OpenSSL
// (NIMBREL_LOAD_OPENSSL): the table is filled from libssl (which brings
// libcrypto) at the first Tls(), that is at the first wss:// dial, so a
// ws:// agent never maps either library, and a host without them gets an
// error that names the library instead of a program that does not start.
// Only the table calls OpenSSL: a call past it fails the package's link.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

#include "commons/error.h"

// Each function once; the table's members and the loader follow this list.
#define NIMBREL_TLS_FUNCTIONS(X)     \
  X(ASN1_TIME_to_tm)                 \
  X(BIO_clear_flags)                 \
  X(BIO_ctrl)                        \
  X(BIO_free)                        \
  X(BIO_get_data)                    \
  X(BIO_get_new_index)               \
  X(BIO_meth_new)                    \
  X(BIO_meth_set_create)             \
  X(BIO_meth_set_ctrl)               \
  X(BIO_meth_set_read)               \
  X(BIO_meth_set_write)              \
  X(BIO_new)                         \
  X(BIO_s_mem)                       \
  X(BIO_set_data)                    \
  X(BIO_set_flags)                   \
  X(BIO_set_init)                    \
  X(ERR_clear_error)                 \
  X(ERR_error_string_n)              \
  X(ERR_get_error)                   \
  X(RAND_bytes)                      \
  X(SSL_CTX_ctrl)                    \
  X(SSL_CTX_free)                    \
  X(SSL_CTX_get_cert_store)          \
  X(SSL_CTX_new)                     \
  X(SSL_CTX_set_verify)              \
  X(SSL_accept)                      \
  X(SSL_connect)                     \
  X(SSL_ctrl)                        \
  X(SSL_free)                        \
  X(SSL_get0_param)                  \
  X(SSL_get1_peer_certificate)       \
  X(SSL_get_error)                   \
  X(SSL_get_verify_result)           \
  X(SSL_new)                         \
  X(SSL_read_ex)                     \
  X(SSL_set_bio)                     \
  X(SSL_set_options)                 \
  X(SSL_write_ex)                    \
  X(TLS_client_method)               \
  X(X509_LOOKUP_ctrl)                \
  X(X509_LOOKUP_file)                \
  X(X509_LOOKUP_hash_dir)            \
  X(X509_LOOKUP_store)               \
  X(X509_NAME_print_ex)              \
  X(X509_STORE_add_lookup)           \
  X(X509_VERIFY_PARAM_set1_host)     \
  X(X509_VERIFY_PARAM_set1_ip_asc)   \
  X(X509_VERIFY_PARAM_set_hostflags) \
  X(X509_free)                       \
  X(X509_get0_notAfter)              \
  X(X509_get_default_cert_dir)       \
  X(X509_get_default_cert_dir_env)   \
  X(X509_get_default_cert_file)      \
  X(X509_get_default_cert_file_env)  \
  X(X509_get_issuer_name)            \
  X(X509_get_subject_name)           \
  X(X509_verify_cert_error_string)

namespace central::client::transport::internal {

// The members carry OpenSSL's names, so that a call reads as the function
// it is: tls.SSL_new(ctx). (The macro's argument is a name, which
// parentheses would break.)
// NOLINTBEGIN(readability-identifier-naming,bugprone-macro-parentheses)
struct TlsLibrary {
#define NIMBREL_TLS_MEMBER(name) decltype(&::name) name = nullptr;
  NIMBREL_TLS_FUNCTIONS(NIMBREL_TLS_MEMBER)
#undef NIMBREL_TLS_MEMBER
};
// NOLINTEND(readability-identifier-naming,bugprone-macro-parentheses)

// The process's table, made at the first call from any thread and kept
// until the process ends; a failure to load is kept too, and every call
// returns it: "tls: cannot load libssl.so.3: ..." or "tls: libssl.so.3 has
// no SSL_new".
const commons::Result<const TlsLibrary*>& Tls();

// The table, for code that runs only once Tls() has succeeded (every SSL
// object was made after it did).
const TlsLibrary& LoadedTls();

// A table filled from the shared library `file` and the libraries it needs,
// with its own errors: for the package's loader, and for tests of it.
commons::Result<TlsLibrary> LoadTlsLibrary(const std::string& file);

// The file name of the libssl that the headers describe ("libssl.so.3").
std::string TlsLibraryFile();

}  // namespace central::client::transport::internal
