#pragma once

#include <gnutls/gnutls.h>

namespace orvane::webtransport {

// Keeps the TLS library initialised while it lives. GnuTLS tears its state down in a destructor
// that runs at the process's exit unless someone still holds the library; a thread that may
// still run then (a detached thread of its own) holds one around everything it does with
// sessions, so that the credentials and certificates it frees last find the library intact.
class TlsLibraryHold {
 public:
  TlsLibraryHold() : held_(gnutls_global_init() == GNUTLS_E_SUCCESS) {}
  ~TlsLibraryHold() {
    if (held_) gnutls_global_deinit();
  }
  TlsLibraryHold(const TlsLibraryHold&) = delete;
  TlsLibraryHold& operator=(const TlsLibraryHold&) = delete;

 private:
  bool held_;
};

}  // namespace orvane::webtransport
