#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client/address_text.h"
#include "client/mac_address.h"

namespace orvane::client {
namespace {

TEST(MacAddress, WorkedExampleForAbc) {
  EXPECT_EQ(hash_url("abc"), 96354u);
  EXPECT_EQ(mac_address_text(derive_mac("abc", 0, 0)), "52:54:00:00:01:62");
  EXPECT_EQ(mac_address_text(derive_mac("abc", 1'700'000'000'123'456'700ull, 4660)),
            "52:54:8e:ca:84:de");
}

TEST(MacAddress, MixesUrlClockAndProcessIntoTheUsedBitsOnly) {
  struct Case {
    std::string url;
    std::uint64_t t;
    std::uint32_t pid;
    std::string mac;
  };
  const Case cases[] = {
      {"", 0, 0, "52:54:00:00:00:00"},
      {"\xc3\xa9", 0, 0, "52:54:00:00:00:46"},           // hashed over the UTF-8 bytes C3 A9
      {"", 0, 0x1234, "52:54:12:34:00:00"},              // the process id lands in bytes 2 and 3
      {"", 0xff00ff00, 0, "52:54:00:00:00:00"},          // bits 8-15 and 24-31 are not used
      {"", 0xffff000000000000, 0, "52:54:00:00:00:00"},  // nor the two top bytes
      // Long enough for the hash to wrap modulo 2^64.
      {"https://relay.example.net:4433/vm", 0, 0, "52:54:8f:34:92:19"},
      {"https://relay.example.net:4433/vm", 1'700'000'000'123'456'700ull, 4660,
       "52:54:01:fe:17:a5"},
      {"https://relay.example.net:4433/vm", UINT64_MAX, UINT32_MAX, "52:54:8f:34:6d:e6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mac_address_text(derive_mac(c.url, c.t, c.pid)), c.mac) << c.url << " t=" << c.t;
  }
}

TEST(MacAddress, EveryDerivedAddressIsLocallyAdministeredUnicast) {
  const MacAddress mac = derive_mac_now("https://relay.test/");
  EXPECT_EQ(mac[0], 0x52);
  EXPECT_EQ(mac[1], 0x54);
  EXPECT_NE(wall_clock_nanos(), 0u);
}

TEST(AddressText, FormatsMacAndIpv4) {
  EXPECT_EQ(mac_address_text({0x52, 0x54, 0x0a, 0xff, 0x00, 0x09}), "52:54:0a:ff:00:09");
  EXPECT_EQ(ipv4_address_text({10, 0, 2, 15}), "10.0.2.15");
  EXPECT_EQ(ipv4_address_text({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(ipv4_address_text({255, 100, 20, 1}), "255.100.20.1");
}

}  // namespace
}  // namespace orvane::client
