#include "webtransport/test_certificates.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvane::test {

namespace {

std::filesystem::path make_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-certs-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return buffer.data();
}

void run_script(const std::filesystem::path& script, const std::filesystem::path& out_dir) {
  std::string shell = "bash";
  std::string script_text = script.string();
  std::string dir_text = out_dir.string();
  char* argv[] = {shell.data(), script_text.data(), dir_text.data(), nullptr};
  pid_t pid = 0;
  if (const int error = posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ)) {
    throw std::system_error(error, std::generic_category(), "posix_spawn /bin/bash");
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(script_text + " failed with status " + std::to_string(status));
  }
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

}  // namespace

std::filesystem::path source_dir() {
  const char* dir = std::getenv("ORVANE_SOURCE_DIR");
  if (!dir || !*dir) {
    throw std::runtime_error(
        "ORVANE_SOURCE_DIR is not set; run the tests through ctest or set it to the repository "
        "root");
  }
  return dir;
}

const TestCertificates& TestCertificates::instance() {
  static const TestCertificates certificates;
  return certificates;
}

TestCertificates::TestCertificates() {
  const auto script = source_dir() / "test" / "fixtures" / "make_certs.sh";
  dir_ = make_temp_dir();
  try {
    run_script(script, dir_);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::filesystem::path TestCertificates::file(std::string_view variant,
                                             std::string_view extension) const {
  auto path = dir_ / (std::string(variant) + std::string(extension));
  if (!std::filesystem::exists(path)) {
    throw std::invalid_argument("no certificate variant " + std::string(variant));
  }
  return path;
}

std::string TestCertificates::cert(std::string_view variant) const {
  return file(variant, ".crt").string();
}

std::string TestCertificates::key(std::string_view variant) const {
  return file(variant, ".key").string();
}

std::string TestCertificates::digest_hex(std::string_view variant) const {
  std::ifstream in(file(variant, ".sha256"));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::array<std::uint8_t, 32> TestCertificates::digest(std::string_view variant) const {
  const std::string hex = digest_hex(variant);
  std::array<std::uint8_t, 32> bytes{};
  if (hex.size() != 2 * bytes.size()) {
    throw std::runtime_error("digest file of " + std::string(variant) + " is not 64 hex digits");
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      throw std::runtime_error("digest file of " + std::string(variant) + " is not hex");
    }
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

}  // namespace orvane::test
