#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mdns/dns_name.hpp"
#include "mdns/dns_record.hpp"

namespace vemro::mdns {

// Multicast DNS messages are at most this large (IP and UDP headers
// aside); a responder never needs to read more.
constexpr std::size_t kMaxMessageBytes = 9000;

namespace flag {
constexpr std::uint16_t Response = 0x8000;
constexpr std::uint16_t Authoritative = 0x0400;
constexpr std::uint16_t Truncated = 0x0200;
constexpr std::uint16_t OpcodeMask = 0x7800;
constexpr std::uint16_t RcodeMask = 0x000F;
}  // namespace flag

struct Question {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;  // without the unicast-response bit
  // The asker would take a unicast answer.
  bool unicast_response = false;

  bool operator==(const Question&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool is_response() const { return (flags & flag::Response) != 0; }
  bool operator==(const Message&) const = default;
};

enum class ParseError {
  // The message ends inside a header, a name or a record.
  Truncated,
  // A label length byte of a reserved kind (01 or 10 in its top bits).
  BadLabel,
  // A name longer than 255 bytes once its pointers are followed.
  NameTooLong,
  // A compression pointer that does not point back before itself, which
  // could loop.
  BadPointer,
  // Record data whose length does not fit its type.
  BadRecordData,
};

// Reads a whole message. Every offset, count and length in it is checked
// against the bytes at hand, and each compression pointer must point
// before the run of labels it ends, so no input can loop or read outside.
// Bytes after the last record are ignored.
std::expected<Message, ParseError> parse_message(std::span<const std::uint8_t> bytes);

// Writes a message, names compressed (except an NSEC record's next name,
// which some readers take only uncompressed).
std::vector<std::uint8_t> write_message(const Message& message);

// A record's data as written with no compression: the form in which two
// responders compare their records when they probe for a name at once.
std::vector<std::uint8_t> record_data_bytes(const RecordData& data);

}  // namespace vemro::mdns
