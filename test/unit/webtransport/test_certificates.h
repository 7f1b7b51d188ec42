#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::test {

// The certificates made by test/fixtures/make_certs.sh, made once per test process into a fresh
// temporary folder that is removed at exit. Variants: good, exact14, over14, long, p384, rsa,
// expired, future, selfsigned (see the script for their properties).
class TestCertificates {
 public:
  // Makes the certificates on first use; throws std::runtime_error when ORVANE_SOURCE_DIR is not
  // set (CTest sets it) or the script fails.
  static const TestCertificates& instance();

  std::string cert(std::string_view variant) const;
  std::string key(std::string_view variant) const;
  // SHA-256 of the certificate's DER form.
  std::array<std::uint8_t, 32> digest(std::string_view variant) const;
  // The same digest as 64 lower-case hexadecimal digits.
  std::string digest_hex(std::string_view variant) const;
  const std::filesystem::path& dir() const { return dir_; }

  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  ~TestCertificates();

 private:
  TestCertificates();
  std::filesystem::path file(std::string_view variant, std::string_view extension) const;

  std::filesystem::path dir_;
};

// The repository root from ORVANE_SOURCE_DIR; throws std::runtime_error when it is not set.
std::filesystem::path source_dir();

}  // namespace orvane::test
