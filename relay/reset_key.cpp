/*
 * Obtains the secret for stateless resets, either from a key file that is created on first use or
 * by hashing a private key file. Loading and creating call each other: a missing file leads to
 * creation, and losing the race to create it leads back to loading. Failures come back as error
 * values that name the file or the step.
 */
#include "relay/reset_key.h"
#include "relay/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gnutls/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace orvane::relay {
namespace {

using webtransport::Error;
using webtransport::Result;

constexpr std::size_t kCreatedKeyLength = 32;
constexpr std::size_t kMinKeyLength = 16;
constexpr std::string_view kDerivationLabel = "orvane-relay stateless reset key";

// Call it straight after the failed call, before anything else can overwrite errno.
std::string errno_text(const std::string& what, const std::string& file) {
  return what + " " + file + ": " + std::strerror(errno);
}

// An empty file gives an empty vector, not an error.
Result<std::vector<std::uint8_t>> read_all(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{errno_text("cannot read", file)};
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Result<ResetKey> create_key(const std::string& file) {
  ResetKey key(kCreatedKeyLength);
  if (gnutls_rnd(GNUTLS_RND_KEY, key.data(), key.size()) != 0) {
    return Error{"cannot make a random reset key"};
  }
  // O_EXCL: two relays started together with the same file agree on one key.
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // Another process created the file after the access check, so its key is loaded and the one
    // made here is dropped.
    if (errno == EEXIST) return load_or_create_reset_key(file);
    return Error{errno_text("cannot create", file)};
  }
  if (::write(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    return Error{errno_text("cannot write", file)};
  }
  return key;
}

}  // namespace

Result<ResetKey> load_or_create_reset_key(const std::string& file) {
  // Only a missing file is created; one that is unreachable for another reason goes on to
  // read_all, which reports it.
  if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) return create_key(file);
  auto bytes = read_all(file);
  if (!bytes) return bytes.error();
  // 15 bytes are refused and 16 accepted; a longer file is used whole.
  if (bytes.value().size() < kMinKeyLength) {
    return Error{"the reset key in " + file + " has " + std::to_string(bytes.value().size()) +
                 " bytes; it needs at least " + std::to_string(kMinKeyLength)};
  }
  return std::move(bytes).value();
}

Result<ResetKey> reset_key_from_private_key(const std::string& private_key_file) {
  auto bytes = read_all(private_key_file);
  if (!bytes) return bytes.error();
  // Changing the label changes each derived key, so clients of an earlier run would no longer
  // recognise the resets.
  std::vector<std::uint8_t> input(kDerivationLabel.begin(), kDerivationLabel.end());
  input.insert(input.end(), bytes.value().begin(), bytes.value().end());
  ResetKey key(gnutls_hash_get_len(GNUTLS_DIG_SHA256));
  const int hashed = gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), key.data());
  // The copy of the private key is not left lying in freed memory.
  gnutls_memset(input.data(), 0, input.size());
  // Both buffers are wiped before the result is checked, so a failed hash clears them too.
  gnutls_memset(bytes.value().data(), 0, bytes.value().size());
  if (hashed != 0) return Error{"cannot derive the reset key"};
  return key;
}

}  // namespace orvane::relay
