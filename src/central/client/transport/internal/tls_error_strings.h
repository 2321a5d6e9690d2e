// OpenSSL's error texts, loaded when the first error is put into words
// rather than at every start. OpenSSL would otherwise index a few thousand
// texts of all its libraries on the heap, and read every page that holds
// them, in a process that may never see a TLS error.
//
// The deferral works where OpenSSL is linked in and the link wraps
// ERR_load_strings_const (NIMBREL_DEFER_TLS_ERROR_STRINGS); elsewhere
// OpenSSL loads its texts itself and LoadTlsErrorStrings does nothing.
#pragma once

namespace central::client::transport::internal {

// Loads the texts OpenSSL asked to load so far, once; any thread may call
// it, and must before ERR_error_string_n and its kin. Later requests load at
// once.
void LoadTlsErrorStrings();

}  // namespace central::client::transport::internal
