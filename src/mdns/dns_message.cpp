/*
 * Turns mDNS messages from bytes into structures and back. parse_message leads one Reader through
 * the header, the questions and the three record sections; the Reader keeps the position and the
 * first failure, so a bad message yields an error and not a partial result. write_message leads a
 * Writer over the same order, and the Writer remembers where names were written so that later ones
 * can point at them. record_data_bytes uses the Writer with pointers off.
 */
#include "mdns/dns_message.hpp"

#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "base/ascii_case.hpp"

namespace vemro::mdns {

namespace {

constexpr std::uint16_t kTopBit = 0x8000;
// Both top bits set mark a pointer, both clear a label length of 0 to 63.
constexpr std::uint8_t kPointerBits = 0xC0;
// The identifier, the flags and four counts, two bytes each.
constexpr std::size_t kHeaderBytes = 12;
// A compression pointer holds a 14-bit offset.
constexpr std::size_t kMaxPointerOffset = 0x3FFF;

// Reads big-endian fields and names; the first failure sticks, and every
// later read gives zeros, so callers check once per record.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool failed() const { return error_.has_value(); }
  // May be called only once failed() is true, as it reads the optional unchecked.
  ParseError error() const { return *error_; }
  std::size_t position() const { return position_; }

  // Keeps the first failure: later ones may merely follow from the zeros that reads return after
  // it.
  void fail(ParseError error) {
    if (!error_) error_ = error;
  }

  // The position never passes the end of the bytes, so the subtraction cannot wrap, whereas adding
  // `count` to the position could.
  bool has(std::size_t count) {
    if (failed()) return false;
    if (bytes_.size() - position_ < count) {
      fail(ParseError::Truncated);
      return false;
    }
    return true;
  }

  std::uint8_t u8() {
    if (!has(1)) return 0;
    return bytes_[position_++];
  }

  std::uint16_t u16() {
    if (!has(2)) return 0;
    const auto value = static_cast<std::uint16_t>(bytes_[position_] << 8 | bytes_[position_ + 1]);
    position_ += 2;
    return value;
  }

  // The high half is read in its own statement because the operands of | have no fixed order of
  // evaluation. A failure in either half leaves the reader failed.
  std::uint32_t u32() {
    const std::uint32_t high = u16();
    return high << 16 | u16();
  }

  std::vector<std::uint8_t> take(std::size_t count) {
    if (!has(count)) return {};
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(position_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(position_ + count));
    position_ += count;
    return out;
  }

  // A name at the current position; the position moves past its bytes in
  // place (a pointer counts two), not past what the pointer leads to.
  DnsName name() {
    DnsName name;
    std::size_t at = position_;
    // Lowest offset of the run being read: a pointer must lead before it.
    std::size_t run_start = position_;
    std::optional<std::size_t> resume;
    // Starts at 1 for the final zero byte, which the label steps below do not count.
    std::size_t wire_length = 1;
    for (;;) {
      if (failed()) return {};
      if (at >= bytes_.size()) {
        fail(ParseError::Truncated);
        return {};
      }
      const std::uint8_t length = bytes_[at];
      if ((length & kPointerBits) == kPointerBits) {
        if (at + 1 >= bytes_.size()) {
          fail(ParseError::Truncated);
          return {};
        }
        // The low six bits of the first byte and the whole second byte form the offset: C0 0C
        // gives 0 << 8 | 12 = 12, the first byte after the header.
        const std::size_t target = static_cast<std::size_t>(length & ~kPointerBits) << 8 | bytes_[at + 1];
        // Each jump must land before the start of the current run, which then becomes the target.
        // Run starts therefore fall strictly, and a chain of pointers has to end.
        if (target >= run_start) {
          fail(ParseError::BadPointer);
          return {};
        }
        // Only the first pointer sets where reading resumes, since later ones lie in bytes that
        // belong to earlier names.
        if (!resume) resume = at + 2;
        at = run_start = target;
        continue;
      }
      if ((length & kPointerBits) != 0) {
        fail(ParseError::BadLabel);
        return {};
      }
      if (length == 0) {
        position_ = resume.value_or(at + 1);
        return name;
      }
      if (bytes_.size() - at - 1 < length) {
        fail(ParseError::Truncated);
        return {};
      }
      // Labels reached through pointers count as well, so a short encoding cannot expand past the
      // limit. "host.local." comes to 1 + 5 + 6 = 12.
      wire_length += 1 + length;
      if (wire_length > kMaxNameBytes) {
        fail(ParseError::NameTooLong);
        return {};
      }
      name.labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), length);
      at += 1 + length;
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::optional<ParseError> error_;
};

// Reads blocks of a window number, a bitmap length and the bitmap until `end`, the end of the
// record's data. Types come out in the order of the blocks, ascending within each.
std::vector<std::uint16_t> read_type_bitmaps(Reader& reader, std::size_t end) {
  std::vector<std::uint16_t> types;
  while (!reader.failed() && reader.position() < end) {
    const std::uint8_t window = reader.u8();
    const std::uint8_t length = reader.u8();
    // A window covers 256 types, hence at most 32 bytes. The two reads above may have stepped past
    // `end`, and std::min turns that into zero bytes left instead of a wrapped subtraction.
    if (length == 0 || length > 32 || end - std::min(end, reader.position()) < length) {
      reader.fail(ParseError::BadRecordData);
      break;
    }
    const auto bitmap = reader.take(length);
    for (std::size_t i = 0; i < bitmap.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        // Bit 0 is the highest bit of a byte. In window 0, byte 3 with 0x08 set matches 0x80 >> 4,
        // so the type is 3 * 8 + 4 = 28, AAAA.
        if (bitmap[i] & (0x80 >> bit)) types.push_back(static_cast<std::uint16_t>(window << 8 | (i * 8 + bit)));
      }
    }
  }
  return types;
}

// Reads the data by record type, and keeps that of unlisted types as raw bytes. `length` comes
// from the record's header and is checked against the message before anything is read, but names
// are read without regard to it, which is why the position is compared with `end` afterwards.
RecordData read_data(Reader& reader, std::uint16_t type, std::size_t length) {
  const std::size_t end = reader.position() + length;
  if (!reader.has(length)) return {};
  RecordData data;
  switch (type) {
    case rtype::A:
    case rtype::AAAA: {
      const std::size_t size = type == rtype::A ? 4 : 16;
      if (length != size) {
        reader.fail(ParseError::BadRecordData);
        return {};
      }
      const auto bytes = reader.take(size);
      if (type == rtype::A) {
        Ipv4Data v4;
        std::copy(bytes.begin(), bytes.end(), v4.bytes.begin());
        data = v4;
      } else {
        Ipv6Data v6;
        std::copy(bytes.begin(), bytes.end(), v6.bytes.begin());
        data = v6;
      }
      break;
    }
    case rtype::PTR: data = PtrData{reader.name()}; break;
    case rtype::SRV: {
      SrvData srv;
      srv.priority = reader.u16();
      srv.weight = reader.u16();
      srv.port = reader.u16();
      srv.target = reader.name();
      data = std::move(srv);
      break;
    }
    case rtype::TXT: {
      TxtData txt;
      while (!reader.failed() && reader.position() < end) {
        const std::uint8_t size = reader.u8();
        if (end - std::min(end, reader.position()) < size) break;  // runs past the data: caught below
        const auto bytes = reader.take(size);
        txt.strings.emplace_back(bytes.begin(), bytes.end());
      }
      data = std::move(txt);
      break;
    }
    case rtype::NSEC: {
      NsecData nsec;
      nsec.next = reader.name();
      nsec.types = read_type_bitmaps(reader, end);
      data = std::move(nsec);
      break;
    }
    default: data = OpaqueData{reader.take(length)}; break;
  }
  // The fields must end exactly where the length says, or the next record would be read from the
  // wrong place. A pointer counts its own two bytes: a PTR holding just C0 0C needs a length of 2.
  if (!reader.failed() && reader.position() != end) reader.fail(ParseError::BadRecordData);
  return data;
}

ResourceRecord read_record(Reader& reader) {
  ResourceRecord record;
  record.name = reader.name();
  record.type = reader.u16();
  const std::uint16_t rclass = reader.u16();
  // Multicast DNS uses the top bit of the class as the cache-flush mark: 0x8001 becomes class 1
  // with cache_flush set.
  record.rclass = rclass & ~kTopBit;
  record.cache_flush = (rclass & kTopBit) != 0;
  record.ttl = reader.u32();
  const std::uint16_t length = reader.u16();
  if (!reader.failed()) record.data = read_data(reader, record.type, length);
  return record;
}

// Names already written, by their lowered labels, to the offset where
// they start.
class Writer {
 public:
  // Compression offsets are taken from this vector's size, so the message must start at its first
  // byte and nothing may be inserted ahead of names already written.
  std::vector<std::uint8_t> bytes;
  // Off: every name written in full, as record data is compared.
  bool compress = true;

  void u8(std::uint8_t value) { bytes.push_back(value); }
  void u16(std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value));
  }

  // Writes labels until the rest of the name is found among those already written, then ends with
  // a pointer to it. With "_tcp.local." at offset 12, "x._tcp.local." becomes the label x and C0
  // 0C, with no zero byte after it. A name that is not compressible is written whole, yet its
  // offsets are still recorded, so later names may point into it.
  void name(const DnsName& name, bool compressible) {
    for (std::size_t i = 0; i < name.labels.size(); ++i) {
      const std::string key = suffix_key(name, i);
      if (compress && compressible) {
        if (auto found = offsets_.find(key); found != offsets_.end()) {
          u16(static_cast<std::uint16_t>(0xC000 | found->second));
          return;
        }
      }
      // Offsets above 0x3FFF do not fit a pointer, so names starting there are not recorded.
      // emplace keeps the earlier offset when the key is already present.
      if (bytes.size() <= kMaxPointerOffset) offsets_.emplace(key, static_cast<std::uint16_t>(bytes.size()));
      const std::string& label = name.labels[i];
      u8(static_cast<std::uint8_t>(label.size()));
      bytes.insert(bytes.end(), label.begin(), label.end());
    }
    u8(0);
  }

  void data(const RecordData& data) {
    std::visit([this](const auto& alternative) { this->data(alternative); }, data);
  }

  void record(const ResourceRecord& record) {
    name(record.name, true);
    u16(record.type);
    u16(static_cast<std::uint16_t>(record.rclass | (record.cache_flush ? kTopBit : 0)));
    u32(record.ttl);
    // The length is known only once the data is written, since compression changes it. Two zero
    // bytes hold its place and are then overwritten: 300 is stored as 01 2C.
    const std::size_t length_at = bytes.size();
    u16(0);
    data(record.data);
    const std::size_t length = bytes.size() - length_at - 2;
    bytes[length_at] = static_cast<std::uint8_t>(length >> 8);
    bytes[length_at + 1] = static_cast<std::uint8_t>(length);
  }

 private:
  // The key puts a length before each label, so the single label "a.b" and the two labels "a" and
  // "b" stay distinct. Lowering the letters lets names that differ in ASCII case share one copy,
  // and a reader then sees the case written first.
  static std::string suffix_key(const DnsName& name, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < name.labels.size(); ++i) {
      key += static_cast<char>(name.labels[i].size());
      for (char c : name.labels[i]) key += base::ascii_lower(c);
    }
    return key;
  }

  void data(const OpaqueData& d) { bytes.insert(bytes.end(), d.bytes.begin(), d.bytes.end()); }
  void data(const Ipv4Data& d) { bytes.insert(bytes.end(), d.bytes.begin(), d.bytes.end()); }
  void data(const Ipv6Data& d) { bytes.insert(bytes.end(), d.bytes.begin(), d.bytes.end()); }
  void data(const PtrData& d) { name(d.target, true); }
  void data(const SrvData& d) {
    u16(d.priority);
    u16(d.weight);
    u16(d.port);
    name(d.target, true);
  }
  void data(const TxtData& d) {
    if (d.strings.empty()) u8(0);
    for (const auto& s : d.strings) {
      u8(static_cast<std::uint8_t>(s.size()));
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
  }
  // Needs the types in ascending order, so that those of one window stand together and share a
  // block. For TXT (16) and SRV (33), byte 2 gets 0x80 and byte 4 gets 0x40; `used` is 5, and the
  // block is 00 05 00 00 80 00 40.
  void data(const NsecData& d) {
    name(d.next, false);
    // One window block per 256 types, each bitmap as short as its highest
    // type allows.
    for (std::size_t i = 0; i < d.types.size();) {
      const std::uint8_t window = static_cast<std::uint8_t>(d.types[i] >> 8);
      std::array<std::uint8_t, 32> bitmap{};
      std::size_t used = 0;
      for (; i < d.types.size() && (d.types[i] >> 8) == window; ++i) {
        const std::uint8_t low = static_cast<std::uint8_t>(d.types[i]);
        bitmap[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
        used = std::max<std::size_t>(used, low / 8 + 1);
      }
      u8(window);
      u8(static_cast<std::uint8_t>(used));
      bytes.insert(bytes.end(), bitmap.begin(), bitmap.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }

  // Keyed by suffix_key; the first offset of a suffix stays for the life of the writer.
  std::map<std::string, std::uint16_t> offsets_;
};

}  // namespace

std::vector<std::uint8_t> record_data_bytes(const RecordData& data) {
  Writer writer;
  writer.compress = false;
  writer.data(data);
  return std::move(writer.bytes);
}

std::expected<Message, ParseError> parse_message(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  // Checked once here, so none of the six header reads below can fail.
  if (!reader.has(kHeaderBytes)) return std::unexpected(ParseError::Truncated);
  Message message;
  message.id = reader.u16();
  message.flags = reader.u16();
  const std::uint16_t questions = reader.u16();
  const std::uint16_t answers = reader.u16();
  const std::uint16_t authorities = reader.u16();
  const std::uint16_t additionals = reader.u16();
  // The counts are not trusted for reservations: a lying count runs into
  // the end of the bytes instead.
  for (std::uint16_t i = 0; i < questions && !reader.failed(); ++i) {
    Question question;
    question.name = reader.name();
    question.type = reader.u16();
    const std::uint16_t qclass = reader.u16();
    question.qclass = qclass & ~kTopBit;
    question.unicast_response = (qclass & kTopBit) != 0;
    message.questions.push_back(std::move(question));
  }
  const std::pair<std::uint16_t, std::vector<ResourceRecord>*> sections[] = {
      {answers, &message.answers}, {authorities, &message.authorities}, {additionals, &message.additionals}};
  for (const auto& [count, section] : sections) {
    for (std::uint16_t i = 0; i < count && !reader.failed(); ++i) section->push_back(read_record(reader));
  }
  // Whatever was gathered before the failure is discarded with `message`.
  if (reader.failed()) return std::unexpected(reader.error());
  return message;
}

// The sections must be written in the order of their counts, because those counts are all that
// tells a reader where one ends and the next begins.
std::vector<std::uint8_t> write_message(const Message& message) {
  Writer writer;
  writer.u16(message.id);
  writer.u16(message.flags);
  writer.u16(static_cast<std::uint16_t>(message.questions.size()));
  writer.u16(static_cast<std::uint16_t>(message.answers.size()));
  writer.u16(static_cast<std::uint16_t>(message.authorities.size()));
  writer.u16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const auto& question : message.questions) {
    writer.name(question.name, true);
    writer.u16(question.type);
    writer.u16(static_cast<std::uint16_t>(question.qclass | (question.unicast_response ? kTopBit : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& record : *section) writer.record(record);
  }
  return std::move(writer.bytes);
}

}  // namespace vemro::mdns
