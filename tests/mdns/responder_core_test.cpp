#include "mdns/responder_core.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vemro::mdns {
namespace {

using platform::SocketAddress;

constexpr std::uint32_t kIndex = 2;
const SocketAddress kOwnV4 = SocketAddress::v4({192, 168, 1, 10}, 0);
const SocketAddress kPeer = SocketAddress::v4({192, 168, 1, 77}, kPort);
const SocketAddress kGroupV4 = group_address(SocketAddress::Family::V4);

Link dual_stack_link() {
  Link link;
  link.index = kIndex;
  link.addresses = {{kOwnV4, 24}, {SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0), 64}};
  link.ipv4 = link.ipv6 = true;
  return link;
}

Link ipv4_link() {
  Link link;
  link.index = kIndex;
  link.addresses = {{kOwnV4, 24}};
  link.ipv4 = true;
  return link;
}

Service hub() {
  return *describe({"_vemro-hub._tcp.local.", "Vemro Link", "atelier.local.", 46590, {{"api", "1"}, {"confirm", "client"}}});
}

DnsName name(std::string_view text) { return *name_from_text(text); }

const DnsName kType = name("_vemro-hub._tcp.local.");
const DnsName kInstance = *prepend_label("Vemro Link", kType);
const DnsName kHost = name("atelier.local.");

// A responder whose three announcements are over by 3 s.
struct Harness {
  ResponderCore core{hub(), 7};

  explicit Harness(const Link& link = dual_stack_link()) {
    core.set_links({link}, 0);
    for (std::uint64_t t : {0, 1000, 3000}) core.take_due(t);
  }

  void ask(const Message& query, std::uint64_t now_ms, const SocketAddress& source = kPeer,
           const SocketAddress& destination = kGroupV4, std::uint32_t index = kIndex) {
    const auto bytes = write_message(query);
    core.receive({bytes, source, destination, index}, now_ms);
  }
};

Message query_for(const DnsName& asked, std::uint16_t type, bool unicast_response = false) {
  Message query;
  query.id = 0x1234;
  query.questions.push_back({asked, type, kClassIn, unicast_response});
  return query;
}

std::vector<std::uint16_t> types_of(const std::vector<ResourceRecord>& records) {
  std::vector<std::uint16_t> types;
  for (const auto& record : records) types.push_back(record.type);
  return types;
}

Message decode(const Outgoing& datagram) {
  auto message = parse_message(datagram.bytes);
  EXPECT_TRUE(message.has_value());
  return message.value_or(Message{});
}

TEST(ResponderCore, AnnouncesThreeTimesOnEachJoinedFamily) {
  ResponderCore core(hub(), 7);
  core.set_links({dual_stack_link()}, 0);
  const std::vector<std::uint16_t> all = {rtype::PTR, rtype::PTR, rtype::SRV, rtype::TXT, rtype::A, rtype::AAAA};
  for (std::uint64_t at : {0, 1000, 3000}) {
    EXPECT_EQ(core.next_due(), at);
    if (at > 0) EXPECT_TRUE(core.take_due(at - 1).empty());
    const auto sent = core.take_due(at);
    ASSERT_EQ(sent.size(), 2u) << at;
    EXPECT_EQ(sent[0].to, kGroupV4);
    EXPECT_EQ(sent[1].to, group_address(SocketAddress::Family::V6));
    for (const auto& datagram : sent) {
      EXPECT_EQ(datagram.interface_index, kIndex);
      const Message message = decode(datagram);
      EXPECT_EQ(message.flags, flag::Response | flag::Authoritative);
      EXPECT_EQ(types_of(message.answers), all);
      EXPECT_TRUE(message.questions.empty());
    }
  }
  EXPECT_EQ(core.next_due(), std::nullopt);

  // The same interface again changes nothing; a new address announces anew,
  // on the one family joined there.
  core.set_links({dual_stack_link()}, 5000);
  EXPECT_EQ(core.next_due(), std::nullopt);
  core.set_links({ipv4_link()}, 6000);
  const auto sent = core.take_due(6000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kGroupV4);
  EXPECT_EQ(types_of(decode(sent[0]).answers), (std::vector<std::uint16_t>{rtype::PTR, rtype::PTR, rtype::SRV, rtype::TXT, rtype::A}));
}

TEST(ResponderCore, AnswersEachKindOfQuestion) {
  enum class To { Nobody, Group, Asker };
  struct Case {
    const char* what;
    Message query;
    SocketAddress source;
    SocketAddress destination;
    To to;
    std::vector<std::uint16_t> answers;
    std::vector<std::uint16_t> additionals;
    std::uint64_t min_delay_ms = 0;
    std::uint64_t max_delay_ms = 0;
  };
  auto with_flags = [](Message m, std::uint16_t flags) {
    m.flags = flags;
    return m;
  };
  auto with_known = [](Message m, std::uint32_t ttl) {
    m.answers.push_back({kType, rtype::PTR, kClassIn, false, ttl, PtrData{kInstance}});
    return m;
  };
  auto with_class = [](Message m, std::uint16_t qclass) {
    m.questions[0].qclass = qclass;
    return m;
  };
  const SocketAddress on_link_legacy = SocketAddress::v4({192, 168, 1, 77}, 40000);
  const std::vector<std::uint16_t> addresses = {rtype::A, rtype::AAAA};
  const std::vector<std::uint16_t> instance_and_addresses = {rtype::SRV, rtype::TXT, rtype::A, rtype::AAAA};
  const Case cases[] = {
      {"service PTR", query_for(kType, rtype::PTR), kPeer, kGroupV4, To::Group, {rtype::PTR}, instance_and_addresses,
       20, 120},
      {"service PTR in capitals", query_for(name("_VEMRO-HUB._TCP.Local."), rtype::PTR), kPeer, kGroupV4, To::Group,
       {rtype::PTR}, instance_and_addresses, 20, 120},
      {"service types", query_for(service_enumeration_name(), rtype::PTR), kPeer, kGroupV4, To::Group, {rtype::PTR},
       {}, 20, 120},
      {"SRV", query_for(kInstance, rtype::SRV), kPeer, kGroupV4, To::Group, {rtype::SRV}, addresses},
      {"TXT", query_for(kInstance, rtype::TXT), kPeer, kGroupV4, To::Group, {rtype::TXT}, {}},
      {"ANY of the instance", query_for(kInstance, rtype::ANY), kPeer, kGroupV4, To::Group, {rtype::SRV, rtype::TXT},
       addresses},
      {"class ANY", with_class(query_for(kInstance, rtype::TXT), kClassAny), kPeer, kGroupV4, To::Group,
       {rtype::TXT}, {}},
      {"A", query_for(kHost, rtype::A), kPeer, kGroupV4, To::Group, {rtype::A}, {rtype::AAAA}},
      {"AAAA", query_for(kHost, rtype::AAAA), kPeer, kGroupV4, To::Group, {rtype::AAAA}, {rtype::A}},
      {"a type the host lacks", query_for(kHost, rtype::TXT), kPeer, kGroupV4, To::Group, {rtype::NSEC}, {}},
      {"another name", query_for(name("other.local."), rtype::A), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"class CH", with_class(query_for(kHost, rtype::A), 3), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"a response", with_flags(query_for(kHost, rtype::A), flag::Response), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"opcode 2", with_flags(query_for(kHost, rtype::A), 0x1000), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"an error code", with_flags(query_for(kHost, rtype::A), 0x0003), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"known answer with its lifetime", with_known(query_for(kType, rtype::PTR), 4500), kPeer, kGroupV4,
       To::Nobody, {}, {}},
      {"known answer past half its lifetime", with_known(query_for(kType, rtype::PTR), 2249), kPeer, kGroupV4,
       To::Group, {rtype::PTR}, instance_and_addresses, 20, 120},
      {"more known answers to come", with_flags(query_for(kInstance, rtype::SRV), flag::Truncated), kPeer,
       kGroupV4, To::Group, {rtype::SRV}, addresses, 400, 500},
      {"a legacy resolver", query_for(kType, rtype::PTR), on_link_legacy, kGroupV4, To::Asker, {rtype::PTR},
       instance_and_addresses},
      {"unicast wished, records heard lately", query_for(kInstance, rtype::SRV, true), kPeer, kGroupV4, To::Asker,
       {rtype::SRV}, addresses},
      {"sent to our address from the link", query_for(kInstance, rtype::SRV), kPeer, kOwnV4, To::Asker,
       {rtype::SRV}, addresses},
      {"sent to our address from afar", query_for(kInstance, rtype::SRV), SocketAddress::v4({10, 0, 0, 5}, kPort),
       kOwnV4, To::Nobody, {}, {}},
  };
  constexpr std::uint64_t kNow = 10'000;
  for (const auto& c : cases) {
    Harness harness;
    harness.ask(c.query, kNow, c.source, c.destination);
    if (c.min_delay_ms > 0) EXPECT_TRUE(harness.core.take_due(kNow + c.min_delay_ms - 1).empty()) << c.what;
    const auto sent = harness.core.take_due(kNow + c.max_delay_ms);
    if (c.to == To::Nobody) {
      EXPECT_TRUE(sent.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].to, c.to == To::Group ? kGroupV4 : c.source) << c.what;
    EXPECT_EQ(sent[0].interface_index, kIndex) << c.what;
    const Message response = decode(sent[0]);
    EXPECT_EQ(response.flags, flag::Response | flag::Authoritative) << c.what;
    EXPECT_EQ(types_of(response.answers), c.answers) << c.what;
    EXPECT_EQ(types_of(response.additionals), c.additionals) << c.what;
    EXPECT_EQ(response.id, c.to == To::Group ? 0 : c.query.id) << c.what;
  }
}

TEST(ResponderCore, GivesLegacyResolversAPlainDnsAnswer) {
  Harness harness;
  harness.ask(query_for(kInstance, rtype::SRV, true), 10'000, SocketAddress::v4({192, 168, 1, 77}, 40000));
  const auto sent = harness.core.take_due(10'000);
  ASSERT_EQ(sent.size(), 1u);
  const Message response = decode(sent[0]);
  ASSERT_EQ(response.questions.size(), 1u);
  EXPECT_EQ(response.questions[0], (Question{kInstance, rtype::SRV, kClassIn, false}));
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& record : *section) {
      EXPECT_EQ(record.ttl, 10u);
      EXPECT_FALSE(record.cache_flush);
    }
  }
  EXPECT_EQ(std::get<SrvData>(response.answers[0].data), (SrvData{0, 0, 46590, kHost}));
}

TEST(ResponderCore, SaysWhichTypesANameHas) {
  Harness harness(ipv4_link());
  harness.ask(query_for(kHost, rtype::AAAA), 10'000);
  const auto sent = harness.core.take_due(10'000);
  ASSERT_EQ(sent.size(), 1u);
  const Message response = decode(sent[0]);
  ASSERT_EQ(types_of(response.answers), std::vector<std::uint16_t>{rtype::NSEC});
  EXPECT_EQ(response.answers[0].data, RecordData(NsecData{kHost, {rtype::A}}));
  EXPECT_TRUE(response.answers[0].cache_flush);
}

TEST(ResponderCore, MulticastsARecordAtMostOnceASecond) {
  Harness harness;
  const Message query = query_for(kInstance, rtype::SRV);
  harness.ask(query, 10'000);
  EXPECT_EQ(harness.core.take_due(10'000).size(), 1u);
  harness.ask(query, 10'999);
  EXPECT_TRUE(harness.core.take_due(10'999).empty());
  harness.ask(query, 11'000);
  EXPECT_EQ(harness.core.take_due(11'000).size(), 1u);
  // Right after an announcement, too.
  Harness fresh;
  fresh.ask(query, 3500);
  EXPECT_TRUE(fresh.core.take_due(3500).empty());
}

TEST(ResponderCore, MulticastsAWishedUnicastAnswerTheNetworkHasNotHeardLately) {
  Harness harness;
  // The SRV lives 120 s; the last announcement was at 3 s.
  harness.ask(query_for(kInstance, rtype::SRV, true), 33'001);
  const auto sent = harness.core.take_due(33'001);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kGroupV4);
}

TEST(ResponderCore, SaysGoodbyeForTheServiceOnly) {
  Harness harness;
  const auto sent = harness.core.goodbye();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, kGroupV4);
  EXPECT_EQ(sent[1].to, group_address(SocketAddress::Family::V6));
  const Message message = decode(sent[0]);
  EXPECT_EQ(types_of(message.answers), (std::vector<std::uint16_t>{rtype::PTR, rtype::SRV, rtype::TXT}));
  EXPECT_EQ(std::get<PtrData>(message.answers[0].data).target, kInstance);
  for (const auto& record : message.answers) EXPECT_EQ(record.ttl, 0u);
}

TEST(ResponderCore, IgnoresQueriesFromInterfacesItDoesNotWorkOn) {
  Harness harness;
  harness.ask(query_for(kInstance, rtype::SRV), 10'000, kPeer, kGroupV4, 9);
  EXPECT_TRUE(harness.core.take_due(10'000).empty());
}

// Random and damaged packets, from a fixed seed: none may crash or trip
// the sanitizers, and every packet that reads back writes back the same.
TEST(ResponderCore, SurvivesRandomAndDamagedPackets) {
  std::mt19937_64 random(20240611);
  Message rich = query_for(kType, rtype::PTR, true);
  rich.questions.push_back({kHost, rtype::ANY, kClassIn, false});
  rich.answers.push_back({kType, rtype::PTR, kClassIn, false, 4500, PtrData{kInstance}});
  rich.additionals.push_back({kHost, rtype::NSEC, kClassIn, true, 120, NsecData{kHost, {rtype::A}}});
  Message response;
  response.flags = flag::Response;
  response.answers = service_records(hub(), dual_stack_link().addresses);
  const std::vector<std::vector<std::uint8_t>> seeds = {write_message(rich), write_message(response)};

  Harness harness;
  std::uint64_t now = 10'000;
  int read_back = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::vector<std::uint8_t> packet;
    if (round % 4 == 0) {
      packet.resize(random() % 600);
      for (auto& byte : packet) byte = static_cast<std::uint8_t>(random());
      if (packet.size() >= 4) packet[2] = packet[3] = 0;  // a query, more often than not
    } else {
      packet = seeds[random() % seeds.size()];
      const int damages = 1 + static_cast<int>(random() % 4);
      for (int d = 0; d < damages; ++d) {
        const std::size_t at = random() % packet.size();
        switch (random() % 4) {
          case 0: packet[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
          case 1: packet[at] = static_cast<std::uint8_t>(random()); break;
          case 2: packet.resize(at); break;
          default: packet[at] = static_cast<std::uint8_t>(0xC0 | (random() % 4)); break;
        }
        if (packet.empty()) break;
      }
    }
    if (auto message = parse_message(packet)) {
      ++read_back;
      auto again = parse_message(write_message(*message));
      ASSERT_TRUE(again.has_value()) << "round " << round;
      ASSERT_EQ(*again, *message) << "round " << round;
    }
    harness.core.receive({packet, kPeer, kGroupV4, kIndex}, now);
    now += random() % 50;
    for (const auto& datagram : harness.core.take_due(now)) ASSERT_TRUE(parse_message(datagram.bytes).has_value());
  }
  // The damage left enough packets whole for the round trip to mean something.
  EXPECT_GT(read_back, 1000);
}

}  // namespace
}  // namespace vemro::mdns
