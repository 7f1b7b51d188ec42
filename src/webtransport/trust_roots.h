#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "webtransport/client_config.h"
#include "webtransport/result.h"

struct gnutls_certificate_credentials_st;

namespace orvane::webtransport {

// The roots that standard certificate checks trust, loaded once for all the sessions that share
// this object: loading the system's roots costs more CPU than the rest of a connection attempt
// (28 ms against 0.8 ms measured), and a client that keeps reconnecting would pay it every time.
// Any thread may ask: GnuTLS credentials may be shared by sessions on any threads once set up.
class TrustRoots {
 public:
  // The credentials for `check`, loaded by whichever session asks first. A load that failed is
  // tried again by the next session.
  Result<std::shared_ptr<gnutls_certificate_credentials_st>> credentials_for(
      const StandardValidation& check);
  // How many loads succeeded so far.
  std::size_t loads() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<gnutls_certificate_credentials_st>> loaded_;
};

}  // namespace orvane::webtransport
