/*
 * Checks how a service announcement is built: a plain description is first validated into a
 * Service, then expanded into the DNS records that advertise it. The refusal table changes one
 * field of a valid description at a time, so each expected error points at that field. The record
 * test feeds a validated service and a list of interface addresses to service_records and compares
 * the result by position, which makes the order of the records part of what is tested.
 */
#include "mdns/service.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemro::mdns {
namespace {

// Builds the valid baseline that the tests start from; a test that needs something invalid changes
// one part of it. The port 46590 and the two text pairs come back in the expected SRV and TXT
// data.
ServiceDescription hub(std::string instance = "Vemro Link") {
  return {
      "_vemro-hub._tcp.local.", std::move(instance), "atelier.local.", 46590, {{"api", "1"}, {"confirm", "client"}}};
}

TEST(Service, KeepsTheInstanceNameUnchanged) {
  // The surrounding spaces, the dot and the accented letters must survive, and the dot must not
  // split the instance into two labels. It stays one label in front of the three labels taken from
  // the type.
  auto service = describe(hub("  Atelier de Léa. Scie ù  "));
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->instance.labels,
            (std::vector<std::string>{"  Atelier de Léa. Scie ù  ", "_vemro-hub", "_tcp", "local"}));
  EXPECT_EQ(service->host.to_text(), "atelier.local.");
  EXPECT_EQ(service->text.strings, (std::vector<std::string>{"api=1", "confirm=client"}));
}

TEST(Service, RefusesWhatTheWireOrDnsSdCannotCarry) {
  struct Case {
    const char* what;
    ServiceDescription description;
    DescriptionError error;
  };
  // Applies one change to a fresh hub() and returns the copy, so no case sees another case's
  // change.
  auto with = [](auto change) {
    ServiceDescription d = hub();
    change(d);
    return d;
  };
  // The length cases sit one past a limit: a DNS label holds at most 63 bytes, so 64 is refused
  // for the instance and for a host label alike.
  const Case cases[] = {
      {"type without protocol", with([](auto& d) { d.type = "_vemro-hub.local."; }), DescriptionError::BadType},
      {"type not under local", with([](auto& d) { d.type = "_vemro-hub._tcp.example."; }), DescriptionError::BadType},
      {"type without underscore", with([](auto& d) { d.type = "vemro-hub._tcp.local."; }), DescriptionError::BadType},
      {"type over sctp", with([](auto& d) { d.type = "_vemro-hub._sctp.local."; }), DescriptionError::BadType},
      {"empty instance", hub(""), DescriptionError::BadInstance},
      {"64-byte instance", hub(std::string(64, 'x')), DescriptionError::BadInstance},
      {"instance with a line feed", hub("Vemro\nLink"), DescriptionError::BadInstance},
      {"instance with DEL", hub("Vemro\x7fLink"), DescriptionError::BadInstance},
      {"host not under local", with([](auto& d) { d.host = "atelier.example."; }), DescriptionError::BadHost},
      {"host label over 63 bytes", with([](auto& d) { d.host = std::string(64, 'h') + ".local."; }),
       DescriptionError::BadHost},
      {"empty key", with([](auto& d) {
         d.text = {{"", "1"}};
       }),
       DescriptionError::BadText},
      {"key with '='", with([](auto& d) {
         d.text = {{"a=b", "1"}};
       }),
       DescriptionError::BadText},
      {"key with a control byte", with([](auto& d) {
         d.text = {{"a\tb", "1"}};
       }),
       DescriptionError::BadText},
      {"property over 255 bytes", with([](auto& d) {
         // The key, the equals sign and the value count together: 3 + 1 + 252 = 256, one byte too
         // many. The accepted case after the loop uses 251 and lands on 255.
         d.text = {{"api", std::string(252, 'x')}};
       }),
       DescriptionError::BadText},
  };
  for (const auto& c : cases) {
    auto service = describe(c.description);
    ASSERT_FALSE(service.has_value()) << c.what;
    EXPECT_EQ(service.error(), c.error) << c.what;
  }
  // 255 bytes exactly is the most a property may hold.
  EXPECT_TRUE(describe(with([](auto& d) { d.text = {{"api", std::string(251, 'x')}}; })).has_value());
}

TEST(Service, RecordsNameTheServiceAndTheInterfacesAddresses) {
  const Service service = *describe(hub());
  using platform::SocketAddress;
  // One address of each family, so that both an A and an AAAA record are expected.
  const std::vector<platform::InterfaceAddress> addresses = {
      {SocketAddress::v4({192, 168, 1, 10}, 0), 24},
      {SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0), 64},
  };
  const auto records = service_records(service, addresses);
  struct Expected {
    std::string name;
    std::uint16_t type;
    bool cache_flush;
    std::uint32_t ttl;
  };
  // The two PTR records carry no cache-flush bit, while the SRV, TXT and address records do. SRV
  // and address records expect a TTL of 120, the others 4500.
  const Expected expected[] = {
      {"_services._dns-sd._udp.local.", rtype::PTR, false, 4500},
      {"_vemro-hub._tcp.local.", rtype::PTR, false, 4500},
      {"Vemro Link._vemro-hub._tcp.local.", rtype::SRV, true, 120},
      {"Vemro Link._vemro-hub._tcp.local.", rtype::TXT, true, 4500},
      {"atelier.local.", rtype::A, true, 120},
      {"atelier.local.", rtype::AAAA, true, 120},
  };
  // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].name.to_text(), expected[i].name) << i;
    EXPECT_EQ(records[i].type, expected[i].type) << i;
    EXPECT_EQ(records[i].cache_flush, expected[i].cache_flush) << i;
    EXPECT_EQ(records[i].ttl, expected[i].ttl) << i;
  }
  // The first PTR leads from the service enumeration name to the type, the second from the type to
  // the instance.
  EXPECT_EQ(std::get<PtrData>(records[0].data).target, service.type);
  EXPECT_EQ(std::get<PtrData>(records[1].data).target, service.instance);
  EXPECT_EQ(std::get<SrvData>(records[2].data), (SrvData{0, 0, 46590, service.host}));
  EXPECT_EQ(std::get<Ipv4Data>(records[4].data), (Ipv4Data{{192, 168, 1, 10}}));

  // A service that answers on one family names the addresses of that one.
  using Family = SocketAddress::Family;
  // Both addresses are still passed in, so the family filter has to drop one: two PTR, one SRV,
  // one TXT and one address record make five, with the address last at index 4.
  for (const auto& [family, type] : {std::pair{Family::V4, rtype::A}, std::pair{Family::V6, rtype::AAAA}}) {
    ServiceDescription description = hub();
    description.address_families = {family};
    const auto one_family = service_records(*describe(description), addresses);
    ASSERT_EQ(one_family.size(), 5u);
    EXPECT_EQ(one_family[4].type, type);
  }
}

}  // namespace
}  // namespace vemro::mdns
