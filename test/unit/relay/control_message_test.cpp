/*
 * Checks the relay's control messages in both directions: the text it takes from a client and the
 * datagram it sends back. Incoming text goes straight to the parser and the classifier, in tables
 * that pair each text with its result. Outgoing messages make a round trip: encode_assigned builds
 * a datagram, the protocol decoder opens it, and the client's own functions read the address, so a
 * change that only one side understands fails here.
 */
#include "relay/control_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "protocol/assigned.h"
#include "protocol/decode.h"

namespace orvane::relay {
namespace {

using protocol::MacAddress;

TEST(RegisterMessage, TakesSixJsonIntegersAfterTheMacKey) {
  struct Case {
    std::string_view text;
    // Empty where the parser must refuse the whole text; no case expects a partly filled address.
    std::optional<MacAddress> mac;
  };
  // Holds 0 and 255, the two ends of a byte's range, so both must be accepted while 256 and -1 in
  // the cases below are not.
  const MacAddress kMac{82, 84, 10, 27, 0, 255};
  const Case cases[] = {
      {R"({"type":"Register","mac":[82,84,10,27,0,255]})", kMac},
      {R"({"mac":[82,84,10,27,0,255],"type":"Register"})", kMac},
      {"{\"type\":\"Register\",\"mac\":[ 82,\t84 ,10,\r\n27, 0 ,255 ]}", kMac},
      {R"({"type":"Register","mac":[82,84,10,27,0]})", std::nullopt},        // five
      {R"({"type":"Register","mac":[82,84,10,27,0,255,1]})", std::nullopt},  // seven
      {R"({"type":"Register","mac":[82,84,10,27,0,255,]})", std::nullopt},   // empty seventh
      {R"({"type":"Register","mac":[82,84,10,27,0,256]})", std::nullopt},    // above a byte
      {R"({"type":"Register","mac":[82,84,10,27,0,1000]})", std::nullopt},
      {R"({"type":"Register","mac":[82,84,10,27,00,255]})", std::nullopt},  // leading zero
      {R"({"type":"Register","mac":[+82,84,10,27,0,255]})", std::nullopt},  // sign
      {R"({"type":"Register","mac":[-1,84,10,27,0,255]})", std::nullopt},
      {R"({"type":"Register","mac":[82.0,84,10,27,0,255]})", std::nullopt},  // fraction
      {R"({"type":"Register","mac":[82,84,10,27,,255]})", std::nullopt},     // empty piece
      {R"({"type":"Register","mac":["82",84,10,27,0,255]})", std::nullopt},  // string
      {R"({"type":"Register","mac":[82,84,10,27,0,255)", std::nullopt},      // no ]
      {R"({"type":"Register","mac": [82,84,10,27,0,255]})",
       std::nullopt},  // not the key as written
      {R"({"type":"Register"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is printed on failure, since the cases share this one line.
    EXPECT_EQ(parse_register_mac(c.text), c.mac) << c.text;
  }
}

TEST(RegisterMessage, TellsControlKindsByTheirTypeMarker) {
  EXPECT_EQ(classify_control(R"({"type":"Register","mac":[1,2,3,4,5,6]})"), ControlKind::Register);
  EXPECT_EQ(classify_control(R"({"type":"Heartbeat"})"), ControlKind::Heartbeat);
  // One space after the colon is enough to make it Other: the marker is matched as written, not as
  // parsed JSON.
  EXPECT_EQ(classify_control(R"({"type": "Register"})"), ControlKind::Other);
  // A message the relay itself sends is not a kind it accepts, and empty text is Other too rather
  // than an error.
  EXPECT_EQ(classify_control(R"({"type":"Assigned","ip":[10,0,2,15]})"), ControlKind::Other);
  EXPECT_EQ(classify_control(""), ControlKind::Other);
}

TEST(AssignedMessage, IsWhatTheClientReads) {
  const auto datagram = encode_assigned({10, 0, 2, 15});
  const auto decoded = protocol::decode_datagram(datagram);
  const auto* control = std::get_if<protocol::ControlMessage>(&decoded);
  // get_if gives null when the datagram decoded to another kind, so the test must stop here before
  // control is read.
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->text, R"({"type":"Assigned","ip":[10,0,2,15]})");
  EXPECT_TRUE(protocol::is_assigned_message(control->text));
  // The parentheses around the expected address are needed: the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(protocol::parse_assigned_address(control->text), (protocol::Ipv4Address{10, 0, 2, 15}));
}

TEST(AssignedMessage, CarriesGatewayAndNameServerAfterTheAddressTheClientReads) {
  struct Case {
    // Each service is optional by itself: one left empty leaves out its key altogether, and with
    // both set the gateway comes before the dns.
    PoolServices services;
    const char* text;
  };
  const Case cases[] = {
      {{.gateway = protocol::Ipv4Address{10, 0, 2, 2}, .dns = std::nullopt},
       R"({"type":"Assigned","ip":[10,0,2,15],"gateway":[10,0,2,2]})"},
      {{.gateway = std::nullopt, .dns = protocol::Ipv4Address{9, 9, 9, 9}},
       R"({"type":"Assigned","ip":[10,0,2,15],"dns":[9,9,9,9]})"},
      {{.gateway = protocol::Ipv4Address{10, 0, 2, 2}, .dns = protocol::Ipv4Address{10, 0, 2, 3}},
       R"({"type":"Assigned","ip":[10,0,2,15],"gateway":[10,0,2,2],"dns":[10,0,2,3]})"},
  };
  for (const auto& c : cases) {
    const auto datagram = encode_assigned({10, 0, 2, 15}, c.services);
    const auto decoded = protocol::decode_datagram(datagram);
    const auto* control = std::get_if<protocol::ControlMessage>(&decoded);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->text, c.text);
    EXPECT_TRUE(protocol::is_assigned_message(control->text));
    EXPECT_EQ(protocol::parse_assigned_address(control->text),
              (protocol::Ipv4Address{10, 0, 2, 15}))
        << c.text;
  }
}

}  // namespace
}  // namespace orvane::relay
