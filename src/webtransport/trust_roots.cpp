#include "webtransport/trust_roots.h"

#include <utility>

#include "webtransport/tls/client.h"

namespace orvane::webtransport {

Result<std::shared_ptr<gnutls_certificate_credentials_st>> TrustRoots::credentials_for(
    const StandardValidation& check) {
  // Held while loading: the sessions that ask meanwhile wait for this load instead of making
  // their own.
  const std::lock_guard lock(mutex_);
  if (const auto found = loaded_.find(check.trust_file); found != loaded_.end()) {
    return found->second;
  }
  auto made = tls::make_client_credentials(check);
  if (!made) return made.error();
  std::shared_ptr<gnutls_certificate_credentials_st> credentials(std::move(made).value());
  loaded_.emplace(check.trust_file, credentials);
  return credentials;
}

std::size_t TrustRoots::loads() const {
  const std::lock_guard lock(mutex_);
  return loaded_.size();
}

}  // namespace orvane::webtransport
