/*
 * Checks the two ways to get a reset key: loading it from a file that is created on first use, and
 * deriving it from a certificate's private key file. Either way the same input must give the same
 * bytes again, and another input must give different ones. The file cases run in a temporary
 * directory that the fixture makes anew for each test.
 */
#include "relay/reset_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "relay/certificate.h"

namespace orvane::relay {
namespace {

namespace fs = std::filesystem;

class ResetKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto directory = TemporaryDirectory::create();
    ASSERT_TRUE(directory) << directory.error().text();
    directory_.emplace(std::move(directory).value());
  }
  std::string path(const char* name) const { return (directory_->path() / name).string(); }

  std::optional<TemporaryDirectory> directory_;
};

TEST_F(ResetKeyFile, MadeOnceOwnerOnlyAndTheSameOnEveryLaterStart) {
  const std::string file = path("reset.key");
  const auto made = load_or_create_reset_key(file);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made.value().size(), 32u);
  // An exact match, not a subset test: mode 0600 passes, while 0640 fails for its extra group bit.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto again = load_or_create_reset_key(file);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again.value(), made.value());
  // Another relay's file holds another key.
  EXPECT_NE(load_or_create_reset_key(path("other.key")).value(), made.value());
}

TEST_F(ResetKeyFile, TooShortOrUnreadableIsRefused) {
  const std::string file = path("short.key");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the loader opens the file. The text is 15 bytes, one short of the 16 that the error names.
  std::ofstream(file) << "fifteen bytes!!";
  const auto refused = load_or_create_reset_key(file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("at least 16"), std::string::npos);
  EXPECT_FALSE(load_or_create_reset_key(path("missing-folder/reset.key")));
}

TEST_F(ResetKeyFile, DerivedFromThePrivateKeySoARestartWithTheSameKeyAgrees) {
  auto certificate = GeneratedCertificate::create(std::chrono::system_clock::now());
  ASSERT_TRUE(certificate) << certificate.error().text();
  const auto key_file = certificate.value().private_key_file();
  const auto derived = reset_key_from_private_key(key_file);
  ASSERT_TRUE(derived) << derived.error().text();
  EXPECT_EQ(derived.value(), reset_key_from_private_key(key_file).value());
  auto other = GeneratedCertificate::create(std::chrono::system_clock::now());
  ASSERT_TRUE(other);
  EXPECT_NE(reset_key_from_private_key(other.value().private_key_file()).value(), derived.value());
}

}  // namespace
}  // namespace orvane::relay
