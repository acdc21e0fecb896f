/*
 * Drives the responder through its whole life on a clock made of plain numbers: links are set,
 * next_due tells when work falls due, take_due hands over the datagrams for that moment, and
 * receive feeds in packets from peers. No socket or real time is involved, so delays are checked
 * to the millisecond. Order matters: without a link nothing falls due, names are probed before
 * they are announced or answered for, and the tests of answers start from a harness that has
 * finished both. Expected times are counted from the first probe or from the last announcement.
 */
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
// Sends from the mDNS port itself; a query from another port is treated as one from a legacy
// resolver and answered differently.
const SocketAddress kPeer = SocketAddress::v4({192, 168, 1, 77}, kPort);
const SocketAddress kGroupV4 = group_address(SocketAddress::Family::V4);

// Joined on both families, so a probe or an announcement goes out as two datagrams, the IPv4 one
// first. The prefix lengths decide which senders count as on the link.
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

Service hub_service() {
  return *describe(
      {"_vemro-hub._tcp.local.", "Vemro Link", "atelier.local.", 46590, {{"api", "1"}, {"confirm", "client"}}});
}

DnsName name(std::string_view text) { return *name_from_text(text); }

// These constants are built from one another and rely on being initialised in the order written
// here.
const DnsName kHubType = name("_vemro-hub._tcp.local.");
const DnsName kHubInstance = *prepend_label("Vemro Link", kHubType);
const DnsName kHubHost = name("atelier.local.");

// A responder whose probes and announcements are over.
struct Harness {
  ResponderCore core{hub_service(), 7};
  // When the last due work was taken, which after construction is the third announcement. Tests
  // add to it to land inside or outside the windows that run from a record's last multicast.
  std::uint64_t settled_ms = 0;

  explicit Harness(const Link& link = dual_stack_link()) {
    core.set_links({link}, 0);
    settle();
  }

  // Runs the probes and announcements that are due to their end.
  void settle() {
    // Jumps straight from one due time to the next and drops the datagrams. It ends because
    // next_due is empty once the last announcement is out.
    while (auto due = core.next_due()) {
      core.take_due(*due);
      settled_ms = *due;
    }
  }

  void ask(const Message& query, std::uint64_t now_ms, const SocketAddress& source = kPeer,
           const SocketAddress& destination = kGroupV4, std::uint32_t index = kIndex) {
    const auto bytes = write_message(query);
    core.receive({bytes, source, destination, index}, now_ms);
  }
};

Message query_for(const DnsName& asked, std::uint16_t type, bool unicast_response = false) {
  Message query;
  // Not zero, so that a reply which repeats the query's id can be told from a multicast one, whose
  // id is 0.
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
  // A datagram that does not parse fails the test here but still yields an empty message, so the
  // caller's own checks must cope with one.
  EXPECT_TRUE(message.has_value());
  return message.value_or(Message{});
}

TEST(ResponderCore, ProbesItsNamesThenAnnouncesThreeTimesOnEachJoinedFamily) {
  ResponderCore core(hub_service(), 7);
  EXPECT_EQ(core.next_due(), std::nullopt) << "nothing to do before an interface is known";
  core.set_links({dual_stack_link()}, 0);
  const std::uint64_t first = *core.next_due();
  EXPECT_LE(first, 250u);

  // The records a probe proposes for its two names. The PTR records are absent: they belong to
  // shared names, which several responders may hold side by side.
  const std::vector<std::uint16_t> claimed = {rtype::SRV, rtype::TXT, rtype::A, rtype::AAAA};
  for (int probe = 0; probe < 3; ++probe) {
    const std::uint64_t at = first + 250 * probe;
    EXPECT_EQ(core.next_due(), at);
    const auto sent = core.take_due(at);
    ASSERT_EQ(sent.size(), 2u) << probe;
    EXPECT_EQ(sent[0].to, kGroupV4);
    EXPECT_EQ(sent[1].to, group_address(SocketAddress::Family::V6));
    const Message message = decode(sent[0]);
    EXPECT_FALSE(message.is_response());
    ASSERT_EQ(message.questions.size(), 2u);
    // Just the first probe asks for a unicast reply; the two after it do not set the bit.
    EXPECT_EQ(message.questions[0], (Question{kHubInstance, rtype::ANY, kClassIn, probe == 0}));
    EXPECT_EQ(message.questions[1], (Question{kHubHost, rtype::ANY, kClassIn, probe == 0}));
    EXPECT_EQ(types_of(message.authorities), claimed);
  }
  // Names not yet ours are not answered for.
  const auto query = write_message(query_for(kHubInstance, rtype::SRV));
  core.receive({query, kPeer, kGroupV4, kIndex}, first + 600);
  // The third probe left at first + 500 and the first announcement is due at first + 750, so this
  // query falls into the last wait, before the names count as won.
  EXPECT_TRUE(core.take_due(first + 700).empty());

  // The two PTR records lead: the service's type and the list of service types. Other tests count
  // on this order when they take the SRV at index 2.
  const std::vector<std::uint16_t> all = {rtype::PTR, rtype::PTR, rtype::SRV, rtype::TXT, rtype::A, rtype::AAAA};
  // 250 ms after the third probe, then gaps of one and two seconds.
  for (std::uint64_t at : {first + 750, first + 1750, first + 3750}) {
    EXPECT_EQ(core.next_due(), at);
    const auto sent = core.take_due(at);
    ASSERT_EQ(sent.size(), 2u) << at;
    for (const auto& datagram : sent) {
      EXPECT_EQ(datagram.interface_index, kIndex);
      const Message message = decode(datagram);
      EXPECT_EQ(message.flags, flag::Response | flag::Authoritative);
      EXPECT_EQ(types_of(message.answers), all);
      EXPECT_TRUE(message.questions.empty());
    }
  }
  EXPECT_EQ(core.next_due(), std::nullopt);

  // The same interface again changes nothing; a new address announces anew
  // (the names are ours already), on the one family joined there.
  core.set_links({dual_stack_link()}, 9000);
  EXPECT_EQ(core.next_due(), std::nullopt);
  core.set_links({ipv4_link()}, 9000);
  // Due at the very moment the links changed, with no probes in front.
  const auto sent = core.take_due(9000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kGroupV4);
  EXPECT_EQ(types_of(decode(sent[0]).answers),
            (std::vector<std::uint16_t>{rtype::PTR, rtype::PTR, rtype::SRV, rtype::TXT, rtype::A}));
}

Message response_with(std::vector<ResourceRecord> records) {
  Message response;
  response.flags = flag::Response | flag::Authoritative;
  response.answers = std::move(records);
  return response;
}

TEST(ResponderCore, TakesTheNextFreeNameWhenAnotherResponderHoldsOne) {
  // The same data as ours, as when our own record is heard back, and so no conflict.
  const ResourceRecord our_a{kHubHost, rtype::A, kClassIn, true, 120, Ipv4Data{{192, 168, 1, 10}}};
  ResourceRecord other_a = our_a;
  other_a.data = Ipv4Data{{192, 168, 1, 99}};
  ResourceRecord goodbye_a = other_a;
  // A lifetime of zero withdraws the record: whoever sent it is giving the name up, not claiming
  // it.
  goodbye_a.ttl = 0;
  const ResourceRecord other_srv{kHubInstance, rtype::SRV, kClassIn, true, 120, SrvData{0, 0, 80, name("nas.local.")}};
  const ResourceRecord other_instance_txt{*prepend_label("Autre", kHubType), rtype::TXT, kClassIn, true, 4500, TxtData{}};
  // Names our host but is of a type we never claimed in a probe, so there is nothing of ours for
  // it to contradict.
  const ResourceRecord nsec{kHubHost, rtype::NSEC, kClassIn, true, 120, NsecData{kHubHost, {rtype::A}}};
  struct Case {
    const char* what;
    std::vector<ResourceRecord> records;
    std::string instance;
    std::string host;
  };
  // Instance and host are renamed independently and in different styles: " (2)" for a label meant
  // for people, "-2" for a host name.
  const Case cases[] = {
      {"another SRV for the instance", {other_srv}, "Vemro Link (2)", "atelier"},
      {"another address for the host", {other_a}, "Vemro Link", "atelier-2"},
      {"both", {other_srv, other_a}, "Vemro Link (2)", "atelier-2"},
      {"our own address", {our_a}, "Vemro Link", "atelier"},
      {"a goodbye", {goodbye_a}, "Vemro Link", "atelier"},
      {"a type we do not hold", {nsec}, "Vemro Link", "atelier"},
      {"another instance", {other_instance_txt}, "Vemro Link", "atelier"},
  };
  for (const auto& c : cases) {
    ResponderCore core(hub_service(), 7);
    core.set_links({dual_stack_link()}, 0);
    const std::uint64_t first = *core.next_due();
    // One probe is out when the response arrives, so the conflict hits names still being claimed.
    // Once they are established the same claim leads to new probes first, as a later test shows.
    core.take_due(first);
    const auto bytes = write_message(response_with(c.records));
    core.receive({bytes, kPeer, kGroupV4, kIndex}, first + 10);
    // Announcements go out under the names that are free.
    std::vector<Outgoing> last;
    while (auto due = core.next_due()) {
      auto sent = core.take_due(*due);
      // Keeps the latest batch that holds anything. Probes come before announcements, so what
      // remains at the end is an announcement, however many probes the renaming brought.
      if (!sent.empty()) last = std::move(sent);
    }
    ASSERT_FALSE(last.empty()) << c.what;
    const Message announcement = decode(last[0]);
    ASSERT_TRUE(announcement.is_response()) << c.what;
    // Index 2 is the SRV, behind the two PTR records. Its target carries the host's name and its
    // owner the instance's, so one record shows both results.
    EXPECT_EQ(std::get<SrvData>(announcement.answers[2].data).target.labels[0], c.host) << c.what;
    EXPECT_EQ(announcement.answers[2].name.labels[0], c.instance) << c.what;
    EXPECT_EQ(core.service().instance.labels[0], c.instance) << c.what;
  }
}

TEST(ResponderCore, RenamingKeepsTheLabelWithinItsLimitAndCountsOn) {
  // 31 two-byte letters and one more byte: 63 bytes.
  std::string long_name;
  for (int i = 0; i < 31; ++i) long_name += "é";
  long_name += "x";
  ResponderCore core(*describe({"_vemro-hub._tcp.local.", long_name, "atelier.local.", 46590, {}}), 7);
  core.set_links({dual_stack_link()}, 0);
  // The second conflict must replace the number, not add another suffix to the first.
  for (const char* expected : {" (2)", " (3)"}) {
    // Read anew each time, since the conflict has to name the instance as it is called now.
    const DnsName claimed = core.service().instance;
    const auto bytes = write_message(
        response_with({{claimed, rtype::SRV, kClassIn, true, 120, SrvData{0, 0, 1, name("nas.local.")}}}));
    core.receive({bytes, kPeer, kGroupV4, kIndex}, 10);
    // No take_due in between: the new name is in place as soon as receive returns.
    const std::string label = core.service().instance.labels[0];
    EXPECT_LE(label.size(), kMaxLabelBytes);
    EXPECT_TRUE(label.ends_with(expected)) << label;
    // Cut between two letters, never inside one.
    EXPECT_EQ(label.substr(0, label.size() - 4), long_name.substr(0, 58)) << label;
  }
}

TEST(ResponderCore, OfTwoRespondersProbingAtOnceTheLowerDataWaits) {
  // Equal to our own proposal in everything but the port, which leaves the port to settle the
  // comparison.
  auto probe_with_port = [](std::uint16_t port) {
    Message probe;
    probe.questions = {{kHubInstance, rtype::ANY, kClassIn, false}};
    probe.authorities = {{kHubInstance, rtype::SRV, kClassIn, false, 120, SrvData{0, 0, port, kHubHost}},
                         {kHubInstance, rtype::TXT, kClassIn, false, 4500, hub_service().text}};
    return write_message(probe);
  };
  // Ours is port 46590: a lower port loses, a higher one wins, our own
  // probe heard back changes nothing.
  for (const auto& [port, waits] : {std::pair{std::uint16_t{1}, false}, std::pair{std::uint16_t{65000}, true},
                                    std::pair{std::uint16_t{46590}, false}}) {
    ResponderCore core(hub_service(), 7);
    core.set_links({dual_stack_link()}, 0);
    const std::uint64_t first = *core.next_due();
    core.take_due(first);
    core.receive({probe_with_port(port), kPeer, kGroupV4, kIndex}, first + 100);
    // The loser waits one second from the moment it heard the other probe, 100 + 1000 ms;
    // otherwise the next probe stays at its usual 250 ms.
    EXPECT_EQ(core.next_due(), waits ? first + 1100 : first + 250) << port;
    EXPECT_EQ(core.service().instance, kHubInstance) << "a tie is no conflict";
  }
}

TEST(ResponderCore, ProbesAgainWhenAnEstablishedNameIsClaimed) {
  Harness harness;
  const std::uint64_t now = harness.settled_ms + 5000;
  ResourceRecord other_a{kHubHost, rtype::A, kClassIn, true, 120, Ipv4Data{{192, 168, 1, 99}}};
  const auto bytes = write_message(response_with({other_a}));
  harness.core.receive({bytes, kPeer, kGroupV4, kIndex}, now);
  // An established name is not given up at the first claim: it is probed for again at once, and it
  // would take a further conflicting response to lose it.
  EXPECT_EQ(harness.core.next_due(), now);
  const auto sent = harness.core.take_due(now);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(decode(sent[0]).is_response()) << "a probe";
  // The claim was not repeated: the name stays ours.
  harness.settle();
  EXPECT_EQ(harness.core.service().host, kHubHost);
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
    // Both zero means that the answer is due at the moment of the query. Otherwise nothing may
    // leave before the minimum, and the answer must be out by the maximum.
    std::uint64_t min_delay_ms = 0;
    std::uint64_t max_delay_ms = 0;
  };
  auto with_flags = [](Message m, std::uint16_t flags) {
    m.flags = flags;
    return m;
  };
  auto with_known = [](Message m, std::uint32_t ttl) {
    // Says that the asker already holds our PTR with this much lifetime left. Of our 4500 s, 2250
    // is still half and silences the answer; 2249 does not.
    m.answers.push_back({kHubType, rtype::PTR, kClassIn, false, ttl, PtrData{kHubInstance}});
    return m;
  };
  auto with_class = [](Message m, std::uint16_t qclass) {
    m.questions[0].qclass = qclass;
    return m;
  };
  // On the link, but sending from port 40000, which is what marks it as a legacy resolver.
  const SocketAddress on_link_legacy = SocketAddress::v4({192, 168, 1, 77}, 40000);
  const std::vector<std::uint16_t> addresses = {rtype::A, rtype::AAAA};
  const std::vector<std::uint16_t> instance_and_addresses = {rtype::SRV, rtype::TXT, rtype::A, rtype::AAAA};
  const Case cases[] = {
      {"service PTR",
       query_for(kHubType, rtype::PTR),
       kPeer,
       kGroupV4,
       To::Group,
       {rtype::PTR},
       instance_and_addresses,
       20,
       120},
      {"service PTR in capitals",
       query_for(name("_VEMRO-HUB._TCP.Local."), rtype::PTR),
       kPeer,
       kGroupV4,
       To::Group,
       {rtype::PTR},
       instance_and_addresses,
       20,
       120},
      {"service types",
       query_for(service_enumeration_name(), rtype::PTR),
       kPeer,
       kGroupV4,
       To::Group,
       {rtype::PTR},
       {},
       20,
       120},
      {"SRV", query_for(kHubInstance, rtype::SRV), kPeer, kGroupV4, To::Group, {rtype::SRV}, addresses},
      {"TXT", query_for(kHubInstance, rtype::TXT), kPeer, kGroupV4, To::Group, {rtype::TXT}, {}},
      {"ANY of the instance",
       query_for(kHubInstance, rtype::ANY),
       kPeer,
       kGroupV4,
       To::Group,
       {rtype::SRV, rtype::TXT},
       addresses},
      {"class ANY",
       with_class(query_for(kHubInstance, rtype::TXT), kClassAny),
       kPeer,
       kGroupV4,
       To::Group,
       {rtype::TXT},
       {}},
      {"A", query_for(kHubHost, rtype::A), kPeer, kGroupV4, To::Group, {rtype::A}, {rtype::AAAA}},
      {"AAAA", query_for(kHubHost, rtype::AAAA), kPeer, kGroupV4, To::Group, {rtype::AAAA}, {rtype::A}},
      {"a type the host lacks", query_for(kHubHost, rtype::TXT), kPeer, kGroupV4, To::Group, {rtype::NSEC}, {}},
      {"another name", query_for(name("other.local."), rtype::A), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"class CH", with_class(query_for(kHubHost, rtype::A), 3), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"a response", with_flags(query_for(kHubHost, rtype::A), flag::Response), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"opcode 2", with_flags(query_for(kHubHost, rtype::A), 0x1000), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"an error code", with_flags(query_for(kHubHost, rtype::A), 0x0003), kPeer, kGroupV4, To::Nobody, {}, {}},
      {"known answer with half its lifetime",
       with_known(query_for(kHubType, rtype::PTR), 2250),
       kPeer,
       kGroupV4,
       To::Nobody,
       {},
       {}},
      {"known answer past half its lifetime",
       with_known(query_for(kHubType, rtype::PTR), 2249),
       kPeer,
       kGroupV4,
       To::Group,
       {rtype::PTR},
       instance_and_addresses,
       20,
       120},
      {"more known answers to come",
       with_flags(query_for(kHubInstance, rtype::SRV), flag::Truncated),
       kPeer,
       kGroupV4,
       To::Group,
       {rtype::SRV},
       addresses,
       400,
       500},
      {"a legacy resolver",
       query_for(kHubType, rtype::PTR),
       on_link_legacy,
       kGroupV4,
       To::Asker,
       {rtype::PTR},
       instance_and_addresses},
      {"unicast wished, records heard lately",
       query_for(kHubInstance, rtype::SRV, true),
       kPeer,
       kGroupV4,
       To::Asker,
       {rtype::SRV},
       addresses},
      {"sent to our address from the link",
       query_for(kHubInstance, rtype::SRV),
       kPeer,
       kOwnV4,
       To::Asker,
       {rtype::SRV},
       addresses},
      {"sent to our address from afar",
       query_for(kHubInstance, rtype::SRV),
       SocketAddress::v4({10, 0, 0, 5}, kPort),
       kOwnV4,
       To::Nobody,
       {},
       {}},
  };
  for (const auto& c : cases) {
    // A new harness for each case: a record multicast for one case would otherwise be held back in
    // the next by the once-a-second limit.
    Harness harness;
    // Seven seconds is past that one-second limit, yet well within a quarter of the SRV's 120 s,
    // so the network still counts as having heard the records lately.
    const std::uint64_t kNow = harness.settled_ms + 7000;
    harness.ask(c.query, kNow, c.source, c.destination);
    if (c.to == To::Nobody) {
      // Not even after the longest delay.
      EXPECT_TRUE(harness.core.take_due(kNow + 600).empty()) << c.what;
      continue;
    }
    if (c.min_delay_ms > 0) {
      // For a minimum of 20 this looks at 19 ms. Cases without a delay skip it, as it would look
      // at a time before the query.
      EXPECT_TRUE(harness.core.take_due(kNow + c.min_delay_ms - 1).empty()) << c.what;
    }
    const auto sent = harness.core.take_due(kNow + c.max_delay_ms);
    // One datagram although the link is joined on both families: an answer goes out on the family
    // the question came in on.
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].to, c.to == To::Group ? kGroupV4 : c.source) << c.what;
    EXPECT_EQ(sent[0].interface_index, kIndex) << c.what;
    const Message response = decode(sent[0]);
    EXPECT_EQ(response.flags, flag::Response | flag::Authoritative) << c.what;
    EXPECT_EQ(types_of(response.answers), c.answers) << c.what;
    EXPECT_EQ(types_of(response.additionals), c.additionals) << c.what;
    // A multicast answer is meant for everyone and has an id of 0; one sent to the asker must
    // repeat its id to be matched with the question.
    EXPECT_EQ(response.id, c.to == To::Group ? 0 : c.query.id) << c.what;
  }
}

TEST(ResponderCore, GivesLegacyResolversAPlainDnsAnswer) {
  Harness harness;
  const std::uint64_t now = harness.settled_ms + 7000;
  harness.ask(query_for(kHubInstance, rtype::SRV, true), now, SocketAddress::v4({192, 168, 1, 77}, 40000));
  const auto sent = harness.core.take_due(now);
  ASSERT_EQ(sent.size(), 1u);
  const Message response = decode(sent[0]);
  ASSERT_EQ(response.questions.size(), 1u);
  // A plain DNS client expects its question back. The unicast bit set in the query is gone, since
  // such a client would read it as part of the class.
  EXPECT_EQ(response.questions[0], (Question{kHubInstance, rtype::SRV, kClassIn, false}));
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& record : *section) {
      // The lifetimes are cut to 10 s (the SRV normally has 120) and the cache-flush bit is
      // cleared, because a legacy resolver neither follows later announcements nor knows that bit.
      EXPECT_EQ(record.ttl, 10u);
      EXPECT_FALSE(record.cache_flush);
    }
  }
  EXPECT_EQ(std::get<SrvData>(response.answers[0].data), (SrvData{0, 0, 46590, kHubHost}));
}

TEST(ResponderCore, SaysWhichTypesANameHas) {
  Harness harness(ipv4_link());
  const std::uint64_t now = harness.settled_ms + 7000;
  harness.ask(query_for(kHubHost, rtype::AAAA), now);
  const auto sent = harness.core.take_due(now);
  ASSERT_EQ(sent.size(), 1u);
  const Message response = decode(sent[0]);
  ASSERT_EQ(types_of(response.answers), std::vector<std::uint16_t>{rtype::NSEC});
  // The list holds A alone: this link has no IPv6 address, so the asker learns that waiting for an
  // AAAA is pointless.
  EXPECT_EQ(response.answers[0].data, RecordData(NsecData{kHubHost, {rtype::A}}));
  EXPECT_TRUE(response.answers[0].cache_flush);

  // Asked for its address, the host also says it has no other kind.
  harness.ask(query_for(kHubHost, rtype::A), now + 2000);
  // Two seconds later, so that the NSEC multicast for the first question may be multicast again.
  const auto second = harness.core.take_due(now + 2000);
  ASSERT_EQ(second.size(), 1u);
  const Message with_a = decode(second[0]);
  EXPECT_EQ(types_of(with_a.answers), std::vector<std::uint16_t>{rtype::A});
  ASSERT_EQ(types_of(with_a.additionals), std::vector<std::uint16_t>{rtype::NSEC});
  EXPECT_EQ(with_a.additionals[0].data, RecordData(NsecData{kHubHost, {rtype::A}}));
}

TEST(ResponderCore, ClaimsNoAddressOfAFamilyTheServiceDoesNotAnswerOn) {
  Service ipv4_only = hub_service();
  // The link still has an IPv6 address; the service's own families must filter it out of probes,
  // announcements and answers alike.
  ipv4_only.address_families = {SocketAddress::Family::V4};
  ResponderCore core(ipv4_only, 7);
  core.set_links({dual_stack_link()}, 0);
  const std::uint64_t first = *core.next_due();
  const auto probes = core.take_due(first);
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(types_of(decode(probes[0]).authorities), (std::vector<std::uint16_t>{rtype::SRV, rtype::TXT, rtype::A}));
  std::uint64_t now = first;
  while (auto due = core.next_due()) {
    for (const auto& datagram : core.take_due(*due)) {
      const Message message = decode(datagram);
      if (message.is_response()) {
        // With both families the last record would be the AAAA; ending on A shows that it was left
        // out.
        EXPECT_EQ(types_of(message.answers).back(), rtype::A);
      }
    }
    now = *due;
  }

  // Asked for its IPv6 address, the host says it has none.
  now += 7000;
  core.receive({write_message(query_for(kHubHost, rtype::AAAA)), kPeer, kGroupV4, kIndex}, now);
  const auto sent = core.take_due(now);
  ASSERT_EQ(sent.size(), 1u);
  const Message response = decode(sent[0]);
  ASSERT_EQ(types_of(response.answers), std::vector<std::uint16_t>{rtype::NSEC});
  EXPECT_EQ(response.answers[0].data, RecordData(NsecData{kHubHost, {rtype::A}}));

  // The system's responder announcing the host's IPv6 address under the
  // same name takes nothing from it.
  const ResourceRecord their_aaaa{
      kHubHost, rtype::AAAA, kClassIn, true, 120, Ipv6Data{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  core.receive({write_message(response_with({their_aaaa})), kPeer, kGroupV4, kIndex}, now + 10);
  // No new probe is due. A claim contradicts us only for a type we hold ourselves, and here we
  // hold no AAAA.
  EXPECT_EQ(core.next_due(), std::nullopt);
  EXPECT_EQ(core.service().host, kHubHost);
}

TEST(ResponderCore, MulticastsARecordAtMostOnceASecond) {
  Harness harness;
  const Message query = query_for(kHubInstance, rtype::SRV);
  const std::uint64_t now = harness.settled_ms + 7000;
  harness.ask(query, now);
  EXPECT_EQ(harness.core.take_due(now).size(), 1u);
  harness.ask(query, now + 999);
  // 999 ms after the last multicast is too early, 1000 ms is enough: the limit includes the full
  // second.
  EXPECT_TRUE(harness.core.take_due(now + 999).empty());
  harness.ask(query, now + 1000);
  EXPECT_EQ(harness.core.take_due(now + 1000).size(), 1u);
  // Right after an announcement, too.
  Harness fresh;
  fresh.ask(query, fresh.settled_ms + 500);
  // Announcements count as multicasts as well: the last one carried the SRV 500 ms before this
  // query.
  EXPECT_TRUE(fresh.core.take_due(fresh.settled_ms + 500).empty());
}

TEST(ResponderCore, MulticastsAWishedUnicastAnswerTheNetworkHasNotHeardLately) {
  Harness harness;
  // The SRV lives 120 s: a quarter of it after the last announcement.
  const std::uint64_t now = harness.settled_ms + 30'001;
  harness.ask(query_for(kHubInstance, rtype::SRV, true), now);
  const auto sent = harness.core.take_due(now);
  ASSERT_EQ(sent.size(), 1u);
  // Although the asker wished for a unicast reply, other caches may by now hold an ageing copy, so
  // the answer goes to the group and refreshes them too.
  EXPECT_EQ(sent[0].to, kGroupV4);
}

TEST(ResponderCore, SaysGoodbyeForTheServiceOnly) {
  Harness harness;
  // Handed back directly rather than queued: the caller sends these datagrams itself, without a
  // further take_due.
  const auto sent = harness.core.goodbye();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, kGroupV4);
  EXPECT_EQ(sent[1].to, group_address(SocketAddress::Family::V6));
  const Message message = decode(sent[0]);
  // The address records and the PTR for the list of service types are left out, since the host and
  // the service type may well outlive this one service.
  EXPECT_EQ(types_of(message.answers), (std::vector<std::uint16_t>{rtype::PTR, rtype::SRV, rtype::TXT}));
  EXPECT_EQ(std::get<PtrData>(message.answers[0].data).target, kHubInstance);
  for (const auto& record : message.answers) EXPECT_EQ(record.ttl, 0u);

  // Never announced, nothing to take back.
  ResponderCore probing(hub_service(), 7);
  probing.set_links({dual_stack_link()}, 0);
  EXPECT_TRUE(probing.goodbye().empty());
}

TEST(ResponderCore, IgnoresQueriesFromInterfacesItDoesNotWorkOn) {
  Harness harness;
  const std::uint64_t now = harness.settled_ms + 7000;
  // Interface 9 was not among the links set; the query is otherwise one that would be answered at
  // once.
  harness.ask(query_for(kHubInstance, rtype::SRV), now, kPeer, kGroupV4, 9);
  EXPECT_TRUE(harness.core.take_due(now).empty());
}

// Random and damaged packets, from a fixed seed: none may crash or trip
// the sanitizers, and every packet that reads back writes back the same.
TEST(ResponderCore, SurvivesRandomAndDamagedPackets) {
  std::mt19937_64 random(20240611);
  // Together the two seeds hold questions, known answers, compressed names and several kinds of
  // record data, so that small damage reaches deep into the reader instead of failing at the
  // header.
  Message rich = query_for(kHubType, rtype::PTR, true);
  rich.questions.push_back({kHubHost, rtype::ANY, kClassIn, false});
  rich.answers.push_back({kHubType, rtype::PTR, kClassIn, false, 4500, PtrData{kHubInstance}});
  rich.additionals.push_back({kHubHost, rtype::NSEC, kClassIn, true, 120, NsecData{kHubHost, {rtype::A}}});
  Message response;
  response.flags = flag::Response;
  response.answers = service_records(hub_service(), dual_stack_link().addresses);
  const std::vector<std::vector<std::uint8_t>> seeds = {write_message(rich), write_message(response)};

  Harness harness;
  std::uint64_t now = harness.settled_ms;
  int read_back = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::vector<std::uint8_t> packet;
    // A quarter of the rounds use pure noise of up to 599 bytes; the rest damage a valid packet in
    // one to four places.
    if (round % 4 == 0) {
      packet.resize(random() % 600);
      for (auto& byte : packet) byte = static_cast<std::uint8_t>(random());
      // Bytes 2 and 3 are the flags. Left random, about half of the packets would be responses and
      // others would be dropped for their opcode or error code.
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
          // Plants the first byte of a compression pointer. The low two bits are the top of the
          // offset, so it can aim at 0 to 1023: backwards, forwards or past the end.
          default: packet[at] = static_cast<std::uint8_t>(0xC0 | (random() % 4)); break;
        }
        // A cut at 0 leaves nothing, and the next turn would then take a remainder by a size of
        // zero.
        if (packet.empty()) break;
      }
    }
    if (auto message = parse_message(packet)) {
      ++read_back;
      // Compares messages, not bytes: a damaged packet may be compressed in a way the writer would
      // not choose and still mean the same.
      auto again = parse_message(write_message(*message));
      ASSERT_TRUE(again.has_value()) << "round " << round;
      ASSERT_EQ(*again, *message) << "round " << round;
    }
    // Packets that did not parse are fed in too, and the one harness lives through all the rounds,
    // so conflicts, renamings and waiting answers pile up as they would on a busy network.
    harness.core.receive({packet, kPeer, kGroupV4, kIndex}, now);
    // Moves on by 0 to 49 ms, which lets delayed answers and new probes fall due between packets.
    // Whatever is sent must itself be readable.
    now += random() % 50;
    for (const auto& datagram : harness.core.take_due(now)) ASSERT_TRUE(parse_message(datagram.bytes).has_value());
  }
  // The damage left enough packets whole for the round trip to mean something.
  EXPECT_GT(read_back, 1000);
}

}  // namespace
}  // namespace vemro::mdns
