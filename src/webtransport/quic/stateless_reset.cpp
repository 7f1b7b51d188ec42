/*
 * Derives stateless reset tokens and builds the packet that carries one. The reset recomputes its
 * token through the same function that derives it from a connection id, so nothing has to be
 * stored per connection: the same secret and id give the same token.
 */
#include "webtransport/quic/stateless_reset.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace orvane::webtransport::quic {
namespace {

// A reset never grows past a typical keep-alive packet: nothing is gained by more bytes.
constexpr std::size_t kMaxResetLength = 64;
// With ngtcp2's constants this is 1 + 5 + 16 = 22 bytes.
constexpr std::size_t kMinResetLength =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;

}  // namespace

void make_reset_token(std::span<const std::uint8_t> secret, const ngtcp2_cid& id,
                      std::uint8_t* token) {
  if (!secret.empty() &&
      ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &id) == 0) {
    return;
  }
  // gnutls_rnd only fails when the library is unusable; then nothing else works either.
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
}

std::optional<std::vector<std::uint8_t>> stateless_reset_for(
    std::span<const std::uint8_t> packet, std::span<const std::uint8_t> destination_id,
    std::span<const std::uint8_t> secret) {
  // The top bit of the first byte is clear in a short header. The empty check also keeps the
  // subtraction below from wrapping.
  const bool short_header = !packet.empty() && (packet[0] & 0x80) == 0;
  if (!short_header || secret.empty() || destination_id.size() > NGTCP2_MAX_CIDLEN) {
    return std::nullopt;
  }
  // One byte less than the packet, capped: 1200 bytes give 64, 23 give 22, and 22 give 21, which
  // is too short to answer.
  const std::size_t length = std::min(packet.size() - 1, kMaxResetLength);
  if (length < kMinResetLength) return std::nullopt;

  ngtcp2_cid id{};
  id.datalen = destination_id.size();
  std::memcpy(id.data, destination_id.data(), destination_id.size());
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  make_reset_token(secret, id, token.data());

  std::array<std::uint8_t, kMaxResetLength> unpredictable{};
  // The minimum length checked above leaves at least 5 random bytes here; the full 64 leaves 47.
  const std::size_t random_length = length - 1 - token.size();
  (void)gnutls_rnd(GNUTLS_RND_NONCE, unpredictable.data(), random_length);
  std::vector<std::uint8_t> reset(length);
  const ngtcp2_ssize written = ngtcp2_pkt_write_stateless_reset(
      reset.data(), reset.size(), token.data(), unpredictable.data(), random_length);
  if (written <= 0) return std::nullopt;
  reset.resize(static_cast<std::size_t>(written));
  return reset;
}

}  // namespace orvane::webtransport::quic
