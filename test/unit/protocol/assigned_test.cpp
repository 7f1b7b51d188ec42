/*
 * Feeds a table of texts to two functions that work on the same input: one tells whether a text is
 * an Assigned message, the other reads an IPv4 address from its "ip" list. Each row states both
 * results, and the loop checks them independently. The rows pin down a byte matcher and not a JSON
 * parser, so some invalid JSON is accepted and some valid JSON is refused.
 */
#include "protocol/assigned.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace orvane::protocol {
namespace {

struct AssignedCase {
  std::string_view text;
  bool assigned;
  std::optional<Ipv4Address> address;
};

constexpr std::optional<Ipv4Address> kNone;

// Numbers are decimal whatever their leading zeros, so 0255 gives 255 and 010 gives 10, not octal
// 8. One plus sign is allowed directly before the digits, and white space only around a number,
// not inside it. A value above 255 or a list without exactly four numbers yields no address at
// all.
TEST(AssignedMessage, RecognisedAndReadByFixedByteSequences) {
  const AssignedCase cases[] = {
      {R"({"type":"Assigned","ip":[10,0,2,15]})", true, Ipv4Address{10, 0, 2, 15}},
      {R"({"type":"Assigned","ip":[10,0,2]})", true, kNone},
      {R"({"type":"Assigned","ip":[10,0,2,256]})", true, kNone},
      {R"({"type":"Assigned","ip":[10 , 0 , 2 , 15]})", true, Ipv4Address{10, 0, 2, 15}},
      {"{\"type\":\"Assigned\",\"ip\":[\t10,\n0,\r\n2, 15 ]}", true, Ipv4Address{10, 0, 2, 15}},
      // U+00A0 and U+2003 around numbers are white space too.
      {"{\"type\":\"Assigned\",\"ip\":[\xc2\xa0"
       "10,0,2,15\xe2\x80\x83]}",
       true, Ipv4Address{10, 0, 2, 15}},
      {R"({"type":"Assigned","ip":[+10,0,2,15]})", true, Ipv4Address{10, 0, 2, 15}},
      {R"({"type":"Assigned","ip":[010,000,002,0255]})", true, Ipv4Address{10, 0, 2, 255}},
      {R"({"type":"Assigned","ip":[0,0,0,0]})", true, Ipv4Address{0, 0, 0, 0}},
      {R"({"type":"Assigned","ip":[255,255,255,255]})", true, Ipv4Address{255, 255, 255, 255}},
      {R"({"type":"Assigned","ip":[-1,0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":[10,0,2,15,]})", true, kNone},
      {R"({"type":"Assigned","ip":[10,,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":[++10,0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":[+,0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":[+ 10,0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":[1 0,0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":[0x0a,0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":[10.0,0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":["10",0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":[99999999999999999999,0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":[]})", true, kNone},
      {R"({"type":"Assigned","ip":[10,0,2,15})", true, kNone},  // no closing bracket
      {R"({"type":"Assigned","ip" :[10,0,2,15]})", true, kNone},
      {R"({"type":"Assigned","ip":"10.0.2.15"})", true, kNone},
      {R"({"type":"Assigned"})", true, kNone},
      // Only the byte sequences count: leading text, extra fields, any order.
      {R"(noise {"type":"Assigned","ip":[10,0,2,15],"lease":[3600]})", true,
       Ipv4Address{10, 0, 2, 15}},
      {R"({"ip":[192,168,1,2],"type":"Assigned"})", true, Ipv4Address{192, 168, 1, 2}},
      // The first list wins, and ends at the first bracket after it.
      {R"({"type":"Assigned","ip":[1,2,3],"ip":[4,5,6,7]})", true, kNone},
      {R"({"type":"Assigned","ip":[1,2,3,4,"x":[5]})", true, kNone},
      // Not Assigned messages, whatever their address looks like.
      {R"({"type": "Assigned","ip":[10,0,2,15]})", false, Ipv4Address{10, 0, 2, 15}},
      {R"({"type":"assigned","ip":[10,0,2,15]})", false, Ipv4Address{10, 0, 2, 15}},
      {R"({"type":"Heartbeat"})", false, kNone},
      {"", false, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_assigned_message(c.text), c.assigned) << c.text;
    // Runs for unrecognised messages too, so a caller that wants only Assigned addresses has to
    // ask is_assigned_message() as well.
    EXPECT_EQ(parse_assigned_address(c.text), c.address) << c.text;
  }
}

}  // namespace
}  // namespace orvane::protocol
