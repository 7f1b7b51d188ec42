#include "webtransport/test_peer.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

namespace {

std::filesystem::path make_log_file(const std::filesystem::path& dir) {
  std::string pattern = (dir / "echo-peer-XXXXXX.log").string();
  const int fd = mkstemps(pattern.data(), 4);
  if (fd < 0) throw std::runtime_error("cannot create a log file in " + dir.string());
  UniqueFd closer(fd);
  return pattern;
}

}  // namespace

void DenoEchoPeer::start(std::string_view cert_variant, std::uint16_t port,
                         const std::vector<std::string>& extra_args) {
  const auto& certificates = TestCertificates::instance();
  std::vector<std::string> args{
      "run",
      "--no-config",
      "--allow-all",
      "--unstable-net",
      (source_dir() / "test" / "fixtures" / "echo_server.ts").string(),
      "--cert",
      certificates.cert(cert_variant),
      "--key",
      certificates.key(cert_variant),
      "--port",
      std::to_string(port),
  };
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_.start(args, certificates.dir(), make_log_file(certificates.dir()));

  const auto line = process_.wait_for_line("listening ", kStartTimeout);
  if (!line) {
    process_.kill();
    throw std::runtime_error("echo peer did not start listening; its stderr:\n" +
                             process_.log_text());
  }
  port_ =
      static_cast<std::uint16_t>(std::stoul(line->substr(std::string_view("listening ").size())));
}

}  // namespace orvane::test
