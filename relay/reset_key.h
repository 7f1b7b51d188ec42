#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webtransport/result.h"

namespace orvane::relay {

using ResetKey = std::vector<std::uint8_t>;

// The secret behind the relay's Stateless Reset tokens, kept in a file so that a relay
// restarted with it answers its predecessor's clients with resets they believe, and they
// reconnect at once instead of at their idle timeout. A missing file is created (mode
// 0600) with 32 random bytes; an existing one must hold at least 16 bytes.
webtransport::Result<ResetKey> load_or_create_reset_key(const std::string& file);

// A secret derived from the certificate's private key file, for a relay started again
// with the same --key but no --reset-key. A one-way hash, so the tokens reveal nothing of
// the key.
webtransport::Result<ResetKey> reset_key_from_private_key(const std::string& private_key_file);

}  // namespace orvane::relay
