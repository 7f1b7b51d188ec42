#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webtransport/result.h"

namespace orvane::relay {

using CertificateDigest = std::array<std::uint8_t, 32>;

// Browsers and the add-on accept a pinned certificate only if it is valid for at most
// 14 days; the generated one stays a minute short of that.
inline constexpr std::chrono::seconds kGeneratedValidity{1'209'600 - 60};

// A private directory (mode 0700) removed with everything in it when the owner goes.
class TemporaryDirectory {
 public:
  static webtransport::Result<TemporaryDirectory> create();
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

// A fresh ECDSA P-256 key and a self-signed certificate for localhost, 127.0.0.1 and
// ::1, valid from a minute ago for kGeneratedValidity, written as PEM files because the
// server takes files.
class GeneratedCertificate {
 public:
  static webtransport::Result<GeneratedCertificate> create(
      std::chrono::system_clock::time_point now);

  std::string certificate_file() const { return (directory_.path() / "cert.pem").string(); }
  std::string private_key_file() const { return (directory_.path() / "key.pem").string(); }
  const CertificateDigest& digest() const { return digest_; }

 private:
  GeneratedCertificate(TemporaryDirectory directory, CertificateDigest digest)
      : directory_(std::move(directory)), digest_(digest) {}

  TemporaryDirectory directory_;
  CertificateDigest digest_;
};

// The DER form of the (first) certificate in a PEM or DER file.
webtransport::Result<std::vector<std::uint8_t>> certificate_file_der(const std::string& file);

// The SHA-256 of the DER form of the (first) certificate in a PEM or DER file.
webtransport::Result<CertificateDigest> certificate_file_digest(const std::string& file);

// Fails, saying why in the system's words ("No such file or directory"), when the file
// cannot be opened for reading.
webtransport::Result<void> check_readable(const std::string& file);

// Why a client that pins this certificate's digest would refuse it at `now`, by the
// clients' own rules, or nothing when it would accept it.
std::optional<std::string> pinning_rejection(std::span<const std::uint8_t> der,
                                             std::chrono::system_clock::time_point now);

// 64 lower-case hex digits, as clients take the pin.
std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace orvane::relay
