#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mdns/dns_message.hpp"
#include "mdns/service.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/resolve.hpp"

namespace vemro::mdns {

constexpr std::uint16_t kPort = 5353;

// 224.0.0.251 and ff02::fb on the multicast DNS port.
platform::SocketAddress group_address(platform::SocketAddress::Family family);

// An interface the responder works on: its addresses and the groups it
// joined there.
struct Link {
  std::uint32_t index = 0;
  std::vector<platform::InterfaceAddress> addresses;
  bool ipv4 = false;
  bool ipv6 = false;
  bool operator==(const Link&) const = default;
};

struct Incoming {
  std::span<const std::uint8_t> bytes;
  platform::SocketAddress source;
  platform::SocketAddress destination;  // a group, or one of our addresses
  std::uint32_t interface_index = 0;
};

struct Outgoing {
  std::vector<std::uint8_t> bytes;
  platform::SocketAddress to;
  std::uint32_t interface_index = 0;
};

// The protocol side of the responder for one service, with no socket and
// no clock: it is handed each datagram with the time, and hands back the
// datagrams that are due.
//
// It first makes sure that no other responder holds the instance name or
// the host name: three probes, 250 ms apart, then the names are its own.
// A responder that answers with other data for one of them, before or
// after, makes it take the next free name ("Vemro Link (2)", "atelier-2")
// and probe again; of two responders probing at once, the one with the
// lower data waits a second and probes again. Then it announces three
// times, one, then two seconds apart, and again on each new interface or
// change of an interface's addresses.
//
// It answers queries for the service's records (with NSEC for the types
// its names lack), leaves out what the asker already knows, delays shared
// answers by a random 20-120 ms, never multicasts a record twice within a
// second on one interface, and answers unicast where the asker wants it: a
// legacy resolver (a query from a port other than 5353) gets a plain DNS
// answer with short lifetimes.
class ResponderCore {
 public:
  ResponderCore(Service service, std::uint64_t seed);

  // The interfaces in use from now on.
  void set_links(const std::vector<Link>& links, std::uint64_t now_ms);

  void receive(const Incoming& datagram, std::uint64_t now_ms);

  // The datagrams due by now_ms, in order.
  std::vector<Outgoing> take_due(std::uint64_t now_ms);

  // When take_due will next have something (none: only a datagram or a
  // change of interfaces can bring more).
  std::optional<std::uint64_t> next_due() const;

  // The service's records with a lifetime of zero on every interface, so
  // that browsers drop it at once (nothing while its names are probed).
  std::vector<Outgoing> goodbye() const;

  // The names in use now, after any renaming.
  const Service& service() const { return service_; }

 private:
  using Family = platform::SocketAddress::Family;

  struct Sent {
    ResourceRecord record;
    Family family;
    std::uint64_t at_ms;
  };

  struct LinkState {
    Link link;
    std::vector<ResourceRecord> records;
    std::vector<Sent> multicast_log;
    int announcements_left = 0;
    std::uint64_t next_announcement_ms = 0;
  };

  struct Pending {
    std::uint64_t due_ms;
    std::uint32_t link_index;
    Family family;
    // The asker, for an answer to it alone; none: to the group.
    std::optional<platform::SocketAddress> unicast_to;
    Message response;
  };

  // Probing: the names are not ours until the third probe has gone
  // unanswered for 250 ms.
  struct Probing {
    int sent = 0;
    std::optional<std::uint64_t> next_ms;  // none until an interface is known
  };

  // Which of our names another responder's answer claims.
  struct Conflict {
    bool instance = false;
    bool host = false;
  };

  LinkState* find_link(std::uint32_t index);
  void start_probing(std::uint64_t at_ms);
  void probe(std::vector<Outgoing>& out);
  void rebuild_records();
  Conflict conflicts(const Message& response) const;
  bool ours(const ResourceRecord& record) const;
  bool holds_type(const DnsName& name, std::uint16_t type) const;
  bool loses_tie(const LinkState& state, const Message& probe) const;
  void rename(Conflict conflict, std::uint64_t now_ms);
  void answer(LinkState& state, const Message& query, const Incoming& datagram, std::uint64_t now_ms);
  void announce(LinkState& state, std::uint64_t now_ms, std::vector<Outgoing>& out);
  void send_pending(Pending& pending, std::uint64_t now_ms, std::vector<Outgoing>& out);
  Message answers_for(const LinkState& state, const Message& query) const;
  static bool multicast_recently(const LinkState& state, Family family, const ResourceRecord& record,
                                 std::uint64_t within_ms, std::uint64_t now_ms);
  static void log_multicast(LinkState& state, Family family, const ResourceRecord& record, std::uint64_t now_ms);

  Service service_;
  // The names as described, and how many times each was renamed.
  std::string instance_label_;
  std::string host_label_;
  int instance_renames_ = 0;
  int host_renames_ = 0;
  std::optional<Probing> probing_ = Probing{};
  std::vector<std::uint64_t> conflict_times_;
  std::vector<LinkState> links_;
  std::vector<Pending> pending_;
  std::mt19937_64 random_;
};

}  // namespace vemro::mdns
