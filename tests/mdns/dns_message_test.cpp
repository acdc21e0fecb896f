/*
 * Checks the message reader and writer against packets spelled out byte by byte, then against each
 * other. Packets are put together from a 12-byte header, wire names and raw record bytes, so a
 * compression pointer in a literal counts from the header's first byte: C0 0C is offset 12, where
 * the first name begins. The exact-byte tests pin the wire form, the round trip covers records
 * whose bytes are not spelled out, and the table of refusals pins which error comes back. A byte
 * added before a pointer's target shifts the offsets that later literals must use.
 */
#include "mdns/dns_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemro::mdns {
namespace {

using namespace std::string_literals;

// Converts char by char from the iterators, so zero bytes in the middle and bytes above 0x7F come
// through; a C string would stop at the first zero.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Header with an id of zero and the given flags and counts.
std::string header(std::uint16_t flags, int questions, int answers, int authorities = 0, int additionals = 0) {
  std::string h;
  // int{flags} keeps the braced list to a single type; with a bare uint16_t among ints the loop
  // would not compile.
  for (int value : {0, int{flags}, questions, answers, authorities, additionals}) {
    // High byte first: flags of 0x8400 become 84 00. The counts are written as given and never
    // compared with what follows, which lets the refusal cases announce records that are not
    // there.
    h += static_cast<char>(value >> 8);
    h += static_cast<char>(value & 0xFF);
  }
  return h;
}

// 23 bytes: 1 + 10, 1 + 4, 1 + 5 and the final zero. Placed at offset 12, "_tcp" starts at 23,
// "local" at 28 (1C), and the next field at 35. The length bytes stand in literals of their own
// because a hex escape takes in any hex digits that follow it, as it would in front of "atelier".
const std::string kTypeName =
    "\x0a"
    "_vemro-hub"
    "\x04"
    "_tcp"
    "\x05"
    "local"s +
    '\0';

// Takes the labels already separated, so no dotted text is read here and a label such as "Vemro
// Link" goes in as it stands.
DnsName name(std::vector<std::string> labels) { return DnsName{std::move(labels)}; }

const DnsName kType = name({"_vemro-hub", "_tcp", "local"});
const DnsName kInstance = name({"Vemro Link", "_vemro-hub", "_tcp", "local"});
const DnsName kHost = name({"atelier", "local"});

TEST(DnsMessage, ReadsABrowsersQueryWithAKnownAnswer) {
  // PTR question with the unicast-response bit; one known answer whose
  // owner name and target point back at the question's name.
  const std::string packet = header(0, 1, 1) + kTypeName + "\x00\x0c\x80\x01"s +
                             "\xc0\x0c\x00\x0c\x00\x01\x00\x00\x11\x94\x00\x0d"s +
                             "\x0a"
                             "Vemro Link"
                             "\xc0\x0c";
  auto message = parse_message(bytes_of(packet));
  ASSERT_TRUE(message.has_value()) << static_cast<int>(message.error());
  ASSERT_EQ(message->questions.size(), 1u);
  // Class 80 01 on the wire is read as two fields: the top bit becomes the unicast wish and the
  // rest is the plain class.
  EXPECT_EQ(message->questions[0], (Question{kType, rtype::PTR, kClassIn, true}));
  ASSERT_EQ(message->answers.size(), 1u);
  // The data length of 13 is the label (1 + 10) plus a two-byte pointer, yet the target read back
  // has four labels: a pointer inside record data is followed to a name outside it. 11 94 is the
  // lifetime, 4500.
  EXPECT_EQ(message->answers[0], (ResourceRecord{kType, rtype::PTR, kClassIn, false, 4500, PtrData{kInstance}}));
  EXPECT_FALSE(message->is_response());
}

TEST(DnsMessage, WritesCompressedNamesAndExactRecordData) {
  Message message;
  message.flags = flag::Response | flag::Authoritative;
  message.answers = {
      {kType, rtype::PTR, kClassIn, false, 4500, PtrData{kInstance}},
      {kInstance, rtype::SRV, kClassIn, true, 120, SrvData{0, 0, 46590, kHost}},
      {kInstance, rtype::TXT, kClassIn, true, 4500, TxtData{}},
      {kHost, rtype::NSEC, kClassIn, true, 120, NsecData{kHost, {rtype::A, rtype::TXT, rtype::SRV, rtype::NSEC}}},
  };
  // Offsets behind the pointers: the first record's fixed fields fill 35 to 44, so its data, the
  // instance name, starts at 45 (2D). The SRV record starts at 58 and its data at 70; after six
  // bytes of priority, weight and port the host name lies at 76 (4C), ending in a pointer to
  // "local" at 28 (1C). In the NSEC bitmap the bits count from the high end of each byte: type 1
  // is 40 in byte 0, 16 is 80 in byte 2, 33 is 40 in byte 4 and 47 is 01 in byte 5.
  const std::string expected = header(0x8400, 0, 4) +
                               // PTR: the type's name at 12, the instance label then a pointer to it.
                               kTypeName + "\x00\x0c\x00\x01\x00\x00\x11\x94\x00\x0d"s +
                               "\x0a"
                               "Vemro Link"
                               "\xc0\x0c" +
                               // SRV: the owner points at the instance (offset 45), cache-flush class.
                               "\xc0\x2d\x00\x21\x80\x01\x00\x00\x00\x78\x00\x10"s + "\x00\x00\x00\x00\xb5\xfe"s +
                               "\x07"
                               "atelier"
                               "\xc0\x1c" +
                               // TXT: an empty list is one empty string.
                               "\xc0\x2d\x00\x10\x80\x01\x00\x00\x11\x94\x00\x01\x00"s +
                               // NSEC: the next name written in full, then the type bitmap.
                               "\xc0\x4c\x00\x2f\x80\x01\x00\x00\x00\x78\x00\x17"s +
                               "\x07"
                               "atelier"
                               "\x05"
                               "local"s +
                               '\0' + "\x00\x06\x40\x00\x80\x00\x40\x01"s;
  const auto written = write_message(message);
  EXPECT_EQ(std::string(written.begin(), written.end()), expected);

  // Read back, the empty list is that one empty string.
  message.answers[2].data = TxtData{{""}};
  auto back = parse_message(written);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, message);
}

TEST(DnsMessage, ReadsBackWhatItWrites) {
  Message message;
  message.id = 0xBEEF;
  message.flags = flag::Response;
  message.questions = {{kHost, rtype::AAAA, kClassIn, false}, {kInstance, rtype::ANY, kClassAny, true}};
  message.answers = {
      {kHost, rtype::A, kClassIn, true, 120, Ipv4Data{{192, 168, 1, 10}}},
      {kHost, rtype::AAAA, kClassIn, true, 120, Ipv6Data{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
  };
  // The empty string at the end must survive as an entry of its own, next to the two that have
  // text.
  message.authorities = {{kInstance, rtype::TXT, kClassIn, false, 0, TxtData{{"api=1", "confirm=client", ""}}}};
  // Type 99 has no data form of its own and must come back as raw bytes. Type 1000 in the NSEC
  // list lies outside the first 256 types (1000 = 3 × 256 + 232), so the bitmap needs a second
  // window.
  message.additionals = {
      {name({"other", "local"}), 99, kClassIn, false, 7, OpaqueData{{1, 2, 3}}},
      {kHost, rtype::NSEC, kClassIn, true, 120, NsecData{kHost, {rtype::A, 1000}}},
  };
  auto back = parse_message(write_message(message));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, message);
}

TEST(DnsMessage, RefusesMalformedMessages) {
  // 64 bytes on the wire. Four of them and the final zero make 257, over the limit of 255. In the
  // case with a pointer the second name takes just 66 bytes in the packet, but with the 193 bytes
  // it points at it also comes to 257: the limit holds for the expanded name.
  const std::string label63 = "\x3f"s + std::string(63, 'x');
  struct Case {
    const char* what;
    std::string packet;
    // Truncated means that the packet itself ends too early. BadRecordData means that the bytes
    // are there but do not fit the record's stated length: the PTR case has its final zero right
    // behind the two bytes of its data.
    ParseError error;
  };
  // The forward pointer aims at a zero byte at 16, which would read as a root name, so its
  // direction alone gets it refused. In the loop the pointer at 14 does go back, but to 12, where
  // its own name began; comparing the target with the pointer's own place would let it through. A
  // bitmap window covers 256 types, 32 bytes at most, hence the refusal of 33.
  const Case cases[] = {
      {"empty", "", ParseError::Truncated},
      {"short header", header(0, 0, 0).substr(0, 11), ParseError::Truncated},
      {"missing question", header(0, 1, 0), ParseError::Truncated},
      {"label past the end",
       header(0, 1, 0) + "\x05"
                         "ab",
       ParseError::Truncated},
      {"no final label",
       header(0, 1, 0) + "\x01"
                         "a",
       ParseError::Truncated},
      {"missing type",
       header(0, 1, 0) +
           "\x01"
           "a"s +
           '\0',
       ParseError::Truncated},
      {"label kind 01",
       header(0, 1, 0) + "\x41"
                         "a",
       ParseError::BadLabel},
      {"label kind 10",
       header(0, 1, 0) + "\x81"
                         "a",
       ParseError::BadLabel},
      {"half a pointer", header(0, 1, 0) + "\xc0", ParseError::Truncated},
      {"pointer to itself", header(0, 1, 0) + "\xc0\x0c" + "\x00\x01\x00\x01"s, ParseError::BadPointer},
      {"pointer forward", header(0, 1, 0) + "\xc0\x10\x00\x01\x00\x01"s + '\0', ParseError::BadPointer},
      {"loop through a label",
       header(0, 1, 0) + "\x01"
                         "a"
                         "\xc0\x0c",
       ParseError::BadPointer},
      {"name over 255 bytes", header(0, 1, 0) + label63 + label63 + label63 + label63 + '\0', ParseError::NameTooLong},
      {"name over 255 bytes through a pointer",
       header(0, 2, 0) + label63 + label63 + label63 + '\0' + "\x00\x01\x00\x01"s + label63 + "\xc0\x0c" +
           "\x00\x01\x00\x01"s,
       ParseError::NameTooLong},
      {"answer count beyond the records", header(0x8000, 0, 1), ParseError::Truncated},
      {"data length past the end", header(0x8000, 0, 1) + "\x00\x00\x01\x00\x01\x00\x00\x00\x0a\x00\x08"s + "\x01\x02",
       ParseError::Truncated},
      {"A record of 5 bytes",
       header(0x8000, 0, 1) + "\x00\x00\x01\x00\x01\x00\x00\x00\x0a\x00\x05"s + "\x01\x02\x03\x04\x05",
       ParseError::BadRecordData},
      {"PTR name running out of its data",
       header(0x8000, 0, 1) + "\x00\x00\x0c\x00\x01\x00\x00\x00\x0a\x00\x02"s +
           "\x01"
           "a"s +
           '\0',
       ParseError::BadRecordData},
      {"TXT string longer than its data",
       header(0x8000, 0, 1) + "\x00\x00\x10\x00\x01\x00\x00\x00\x0a\x00\x02"s +
           "\x05"
           "abcde",
       ParseError::BadRecordData},
      {"NSEC bitmap of length 0",
       header(0x8000, 0, 1) + "\x00\x00\x2f\x00\x01\x00\x00\x00\x0a\x00\x03"s + '\0' + "\x00\x00"s,
       ParseError::BadRecordData},
      {"NSEC bitmap of length 33",
       header(0x8000, 0, 1) + "\x00\x00\x2f\x00\x01\x00\x00\x00\x0a\x00\x24"s + '\0' + "\x00\x21"s +
           std::string(33, '\xff'),
       ParseError::BadRecordData},
  };
  for (const auto& c : cases) {
    auto message = parse_message(bytes_of(c.packet));
    ASSERT_FALSE(message.has_value()) << c.what;
    EXPECT_EQ(message.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace vemro::mdns
