/*
 * Makes a short-lived self-signed certificate for a local server, and inspects certificates that
 * come from files. GeneratedCertificate::create runs key, fields, signature, digest and PEM export
 * in that order, and writes to disk only once all of them have succeeded. The files live in a
 * TemporaryDirectory that the result owns, so they last as long as that object does. For existing
 * files, PEM or DER input is reduced to DER, which is what gets hashed and what pinning_rejection
 * takes. GnuTLS and system failures come back as error values with a text, and handles and
 * descriptors are released by their owners on each early return.
 */
#include "relay/certificate.h"
#include "relay/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "webtransport/tls/certificate_check.h"
#include "webtransport/tls/handles.h"

namespace orvane::relay {
namespace {

using webtransport::Error;
using webtransport::Result;

// Lets unique_ptr free a GnuTLS key, so the early returns after generate_key need no cleanup of
// their own.
struct PrivateKeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using PrivateKeyHandle = std::unique_ptr<gnutls_x509_privkey_int, PrivateKeyDeleter>;

// Memory that GnuTLS allocated for an export.
class ExportedDatum {
 public:
  ExportedDatum() = default;
  // Not copyable, since two objects would free the same GnuTLS buffer.
  ExportedDatum(const ExportedDatum&) = delete;
  ExportedDatum& operator=(const ExportedDatum&) = delete;
  // After a failed or skipped export the pointer is still null, which gnutls_free accepts.
  ~ExportedDatum() { gnutls_free(datum_.data); }

  gnutls_datum_t* out() { return &datum_; }
  // The span points into this object's buffer and must not outlive it.
  std::span<const std::uint8_t> bytes() const { return {datum_.data, datum_.size}; }

 private:
  gnutls_datum_t datum_{nullptr, 0};
};

Error gnutls_error(std::string_view what, int code) {
  return Error{std::string(what) + ": " + gnutls_strerror(code)};
}

Error system_error(std::string_view what, int code) {
  return Error{std::string(what) + ": " + std::generic_category().message(code)};
}

// Creates the file for its owner alone and writes all bytes. O_EXCL makes an existing file or
// symbolic link at that path an error, so nothing is overwritten or followed. After a failed write
// the partial file stays; in create it goes with the temporary directory.
Result<void> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return system_error("cannot create " + path.string(), errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return system_error("cannot write " + path.string(), errno);
    }
    // write may take fewer bytes than asked: if 1000 of 1500 went out, the next round starts at
    // byte 1000 with 500 left.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// Read here rather than by GnuTLS, whose error for a missing file names no cause.
Result<std::vector<std::uint8_t>> read_file(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error("cannot read " + file, errno);
  std::vector<std::uint8_t> contents;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error("cannot read " + file, errno);
    }
    // A read of 0 bytes is the end of the file; an empty file therefore gives an empty vector, not
    // an error.
    if (got == 0) return contents;
    contents.insert(contents.end(), buffer, buffer + got);
  }
}

// The 32 bytes of CertificateDigest are exactly the SHA-256 output size, which gnutls_hash_fast
// writes without being told the room it has.
Result<CertificateDigest> sha256(std::span<const std::uint8_t> bytes) {
  CertificateDigest digest{};
  if (const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data());
      rc < 0) {
    return gnutls_error("cannot hash the certificate", rc);
  }
  return digest;
}

Result<CertificateDigest> der_digest(gnutls_x509_crt_t certificate) {
  ExportedDatum der;
  if (const int rc = gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, der.out()); rc < 0) {
    return gnutls_error("cannot export the certificate", rc);
  }
  return sha256(der.bytes());
}

Result<PrivateKeyHandle> generate_key() {
  gnutls_x509_privkey_t raw = nullptr;
  if (const int rc = gnutls_x509_privkey_init(&raw); rc < 0) {
    return gnutls_error("cannot make a private key", rc);
  }
  // Owned from here on, so a failed generation below still frees the key.
  PrivateKeyHandle key(raw);
  // GnuTLS takes a size argument for the key; this macro packs the curve into it, which picks
  // P-256 by name rather than by bit length.
  const unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  if (const int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, bits, 0); rc < 0) {
    return gnutls_error("cannot generate an ECDSA P-256 key", rc);
  }
  return key;
}

// Each step of filling in the certificate; the first failure names itself.
Result<void> describe(gnutls_x509_crt_t certificate, gnutls_x509_privkey_t key,
                      std::chrono::system_clock::time_point now) {
  // Turns a GnuTLS return code into a Result whose error names the field being set.
  const auto check = [](int rc, std::string_view what) -> Result<void> {
    if (rc < 0)
      return gnutls_error(std::string("cannot set the certificate's ") + std::string(what), rc);
    return {};
  };
  std::uint8_t serial[16];
  if (const int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rc < 0) {
    return gnutls_error("cannot draw a serial number", rc);
  }
  // For example a first byte of 0xff becomes 0x7f, and 0x00 becomes 0x01.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and never a shorter encoding than its 16 bytes
  static constexpr std::string_view kCommonName = "orvane-relay";
  static constexpr std::uint8_t kLoopback4[] = {127, 0, 0, 1};
  static constexpr std::uint8_t kLoopback6[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::string_view kLocalhost = "localhost";

  // Starting a minute early lets a client whose clock runs slightly behind accept the certificate
  // at once. The end is counted from this start, so it falls 1,209,480 seconds after now.
  const std::time_t activation = std::chrono::system_clock::to_time_t(now) - 60;
  const std::time_t expiration = activation + kGeneratedValidity.count();

  // The braced list is evaluated in full, in order, before the loop starts: the setters all run
  // even if an early one fails, and the loop then returns the first failure.
  for (const auto& step : {
           check(gnutls_x509_crt_set_version(certificate, 3), "version"),
           check(gnutls_x509_crt_set_serial(certificate, serial, sizeof serial), "serial"),
           check(gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0,
                                               kCommonName.data(),
                                               static_cast<unsigned>(kCommonName.size())),
                 "subject"),
           check(gnutls_x509_crt_set_key(certificate, key), "key"),
           check(gnutls_x509_crt_set_activation_time(certificate, activation), "activation"),
           check(gnutls_x509_crt_set_expiration_time(certificate, expiration), "expiration"),
           check(gnutls_x509_crt_set_basic_constraints(certificate, 0, -1), "basic constraints"),
           check(gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_DIGITAL_SIGNATURE),
                 "key usage"),
           check(gnutls_x509_crt_set_key_purpose_oid(certificate, GNUTLS_KP_TLS_WWW_SERVER, 0),
                 "extended key usage"),
           check(gnutls_x509_crt_set_subject_alt_name(
                     certificate, GNUTLS_SAN_DNSNAME, kLocalhost.data(),
                     static_cast<unsigned>(kLocalhost.size()), GNUTLS_FSAN_APPEND),
                 "DNS name"),
           check(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, kLoopback4,
                                                      sizeof kLoopback4, GNUTLS_FSAN_APPEND),
                 "IPv4 address"),
           check(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, kLoopback6,
                                                      sizeof kLoopback6, GNUTLS_FSAN_APPEND),
                 "IPv6 address"),
       }) {
    if (!step) return step;
  }
  // Subject and issuer are the same certificate, which makes it self-signed. This has to come
  // after the setters, because the signature covers the fields as they are at this moment.
  if (const int rc = gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0);
      rc < 0) {
    return gnutls_error("cannot sign the certificate", rc);
  }
  return {};
}

}  // namespace

// An unset and an empty TMPDIR both fall back to /tmp.
Result<TemporaryDirectory> TemporaryDirectory::create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-relay-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy; the pattern
  // itself stays intact for the error text.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return system_error("cannot create " + pattern, errno);
  return TemporaryDirectory(std::filesystem::path(buffer.data()));
}

// Emptying the source matters: a plain path move need not leave it empty, and its destructor could
// then delete the directory that now belongs to this object.
TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  if (this != &other) {
    // The directory held so far is deleted before the new one is taken over; the self-check above
    // keeps an object from deleting its own.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TemporaryDirectory::~TemporaryDirectory() {
  remove();
}

// An empty path means nothing is owned, as after a move. Errors are dropped because the destructor
// has no way to report them.
void TemporaryDirectory::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

Result<GeneratedCertificate> GeneratedCertificate::create(
    std::chrono::system_clock::time_point now) {
  auto key = generate_key();
  if (!key) return key.error();

  gnutls_x509_crt_t raw = nullptr;
  if (const int rc = gnutls_x509_crt_init(&raw); rc < 0) {
    return gnutls_error("cannot make a certificate", rc);
  }
  webtransport::tls::CertificateHandle certificate(raw);
  if (auto described = describe(certificate.get(), key.value().get(), now); !described) {
    return described.error();
  }

  // Hashes the finished certificate: the signature is part of the DER form, so a digest taken
  // before signing would not match what clients see.
  auto digest = der_digest(certificate.get());
  if (!digest) return digest.error();

  ExportedDatum certificate_pem;
  if (const int rc =
          gnutls_x509_crt_export2(certificate.get(), GNUTLS_X509_FMT_PEM, certificate_pem.out());
      rc < 0) {
    return gnutls_error("cannot export the certificate", rc);
  }
  ExportedDatum key_pem;
  if (const int rc = gnutls_x509_privkey_export2_pkcs8(key.value().get(), GNUTLS_X509_FMT_PEM,
                                                       nullptr, GNUTLS_PKCS_PLAIN, key_pem.out());
      rc < 0) {
    return gnutls_error("cannot export the private key", rc);
  }

  auto directory = TemporaryDirectory::create();
  if (!directory) return directory.error();
  // The object takes the directory over before the files are written, so a failed write below
  // removes the directory and whatever is in it on return.
  GeneratedCertificate generated(std::move(directory).value(), digest.value());
  if (auto written = write_private_file(generated.certificate_file(), certificate_pem.bytes());
      !written) {
    return written.error();
  }
  if (auto written = write_private_file(generated.private_key_file(), key_pem.bytes()); !written) {
    return written.error();
  }
  return generated;
}

// The format is not asked for but found by trying.
Result<std::vector<std::uint8_t>> certificate_file_der(const std::string& file) {
  auto contents = read_file(file);
  if (!contents) return contents.error();
  gnutls_x509_crt_t raw = nullptr;
  if (const int rc = gnutls_x509_crt_init(&raw); rc < 0) {
    return gnutls_error("cannot make a certificate", rc);
  }
  webtransport::tls::CertificateHandle certificate(raw);
  gnutls_datum_t datum{contents.value().data(), static_cast<unsigned>(contents.value().size())};
  // PEM first, then the same bytes as DER. Only the DER error is reported, so a damaged PEM file
  // also shows the reason the DER attempt failed.
  if (gnutls_x509_crt_import(certificate.get(), &datum, GNUTLS_X509_FMT_PEM) < 0) {
    if (const int rc = gnutls_x509_crt_import(certificate.get(), &datum, GNUTLS_X509_FMT_DER);
        rc < 0) {
      return gnutls_error(file + " holds no certificate", rc);
    }
  }
  ExportedDatum der;
  if (const int rc = gnutls_x509_crt_export2(certificate.get(), GNUTLS_X509_FMT_DER, der.out());
      rc < 0) {
    return gnutls_error("cannot export the certificate", rc);
  }
  // Copied out, since the exported buffer is freed on return.
  return std::vector<std::uint8_t>(der.bytes().begin(), der.bytes().end());
}

Result<CertificateDigest> certificate_file_digest(const std::string& file) {
  auto der = certificate_file_der(file);
  if (!der) return der.error();
  return sha256(der.value());
}

// Only opens and closes the file; its contents are not looked at.
Result<void> check_readable(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error("cannot read " + file, errno);
  return {};
}

// Pins the certificate's own digest and runs the clients' check on it. The digest thus matches by
// construction, and a rejection comes from one of the other rules. A failure to hash is returned
// as a reason too.
std::optional<std::string> pinning_rejection(std::span<const std::uint8_t> der,
                                             std::chrono::system_clock::time_point now) {
  auto digest = sha256(der);
  if (!digest) return digest.error().text();
  webtransport::PinnedCertificates own;
  own.digests.push_back(digest.value());
  auto rejection = webtransport::check_pinned_certificate(der, own, now);
  if (!rejection) return std::nullopt;
  // The clients' text begins "certificate rejected: ", which the caller says in its own words.
  std::string_view reason = rejection->reason;
  // Cuts up to and including the first colon and space; a text without them is kept whole.
  if (const auto colon = reason.find(": "); colon != reason.npos) reason.remove_prefix(colon + 2);
  return std::string(reason);
}

// Puts the high half of each byte first, so 0xaf becomes "af" and a 32-byte digest gives 64
// digits.
std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace orvane::relay
