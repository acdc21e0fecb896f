/*
 * Runs the responder on a thread of its own, carrying datagrams between the multicast sockets and
 * a ResponderCore that says what to send and when. start checks the description, opens the
 * sockets, joins the groups and then launches the thread, whose loop rescans interfaces, receives,
 * sends what is due and waits. The core, the sockets and the joined list have no lock: start uses
 * them before the thread exists, and the loop alone does afterwards. withdraw ends the loop and
 * waits for it.
 */
#include "mdns/responder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "i18n/text.hpp"
#include "mdns/responder_core.hpp"
#include "platform/multicast_socket.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/thread.hpp"

namespace vemro::mdns {

namespace {

using platform::SocketAddress;
using Family = SocketAddress::Family;

// How often the interfaces are listed again, to follow a cable plugged in
// or an address handed out after start-up.
constexpr std::uint64_t kRescanMs = 5000;
// Datagrams taken from one socket before the due answers go out, so that
// a flood cannot hold back announcements.
constexpr int kReceiveBurst = 64;

std::string description_error_text(DescriptionError error, const ServiceDescription& description) {
  switch (error) {
    case DescriptionError::BadType:
      return i18n::format("type de service refusé ({})", "service type refused ({})", description.type);
    case DescriptionError::BadInstance:
      return i18n::format("nom de service refusé (« {} » : vide, plus de 63 octets ou caractère de contrôle)",
                          "service name refused (“{}”: empty, over 63 bytes or a control character)",
                          description.instance);
    case DescriptionError::BadHost:
      return i18n::format("nom d'hôte refusé ({})", "host name refused ({})", description.host);
    case DescriptionError::BadText: return i18n::text_string("propriété texte refusée", "text property refused");
  }
  return {};
}

// A group membership, kept per family because IPv4 and IPv6 use separate sockets and may succeed
// separately on one interface.
struct Joined {
  std::uint32_t index;
  Family family;
  bool operator==(const Joined&) const = default;
};

}  // namespace

// Lives on the heap behind a unique_ptr, so its address stays the same when the Responder is
// moved; the thread holds that address.
struct Responder::State {
  State(Service service, ResponderOptions options)
      : core(std::move(service), std::random_device{}()), options(std::move(options)) {}

  ResponderCore core;
  ResponderOptions options;
  platform::MulticastSocket v4;
  platform::MulticastSocket v6;
  platform::WakeSignal wake;
  // Set by withdraw on the caller's thread and read by the loop, hence atomic.
  std::atomic<bool> stop{false};
  std::vector<Joined> joined;
  // Times given to the core are milliseconds since this point. The clock is steady, so setting the
  // system time does not disturb them.
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::thread thread;

  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch).count());
  }

  // Names given in the options replace the multicast test: a named interface is taken without it,
  // though one that is down is refused either way.
  bool selected(const platform::NetworkInterface& interface) const {
    if (!interface.up) return false;
    if (options.interfaces.empty()) return interface.multicast;
    return std::find(options.interfaces.begin(), options.interfaces.end(), interface.name) != options.interfaces.end();
  }

  // Skips the system call when the last scan already held this membership. A failed join is not
  // recorded, so the next scan tries it again.
  bool join(platform::MulticastSocket& socket, std::uint32_t index, std::vector<Joined>& now_joined) {
    const Joined key{index, socket.family()};
    const bool before = std::find(joined.begin(), joined.end(), key) != joined.end();
    if (before || socket.join(group_address(socket.family()), index)) {
      now_joined.push_back(key);
      return true;
    }
    return false;
  }

  // The interfaces to work on now, joining the group on those that are new.
  std::vector<Link> scan() {
    std::vector<Link> links;
    auto interfaces = platform::network_interfaces();
    // When the listing fails, `joined` is left as it was, so a later scan does not join the same
    // groups twice.
    if (!interfaces) return links;
    std::vector<Joined> now_joined;
    for (const auto& interface : *interfaces) {
      if (!selected(interface)) continue;
      Link link;
      link.index = interface.index;
      link.addresses = interface.addresses;
      const auto has = [&](Family family) {
        return std::any_of(link.addresses.begin(), link.addresses.end(),
                           [&](const auto& entry) { return entry.address.family == family; });
      };
      // The order matters: joining is tried only with an open socket and an address of that family
      // on the interface.
      link.ipv4 = v4.is_open() && has(Family::V4) && join(v4, link.index, now_joined);
      link.ipv6 = v6.is_open() && has(Family::V6) && join(v6, link.index, now_joined);
      if (link.ipv4 || link.ipv6) links.push_back(std::move(link));
    }
    // An interface that went away leaves the group by itself; it is
    // joined again if it comes back.
    joined = std::move(now_joined);
    return links;
  }

  void send(const std::vector<Outgoing>& datagrams) {
    for (const auto& datagram : datagrams) {
      auto& socket = datagram.to.family == Family::V4 ? v4 : v6;
      // A send that fails (an interface going down) is not retried: the
      // next announcement or query brings it again.
      if (socket.is_open()) (void)socket.send(datagram.bytes, datagram.to, datagram.interface_index);
    }
  }

  // Stops at the first error or when nothing is waiting. The core gets a view of `buffer`, which
  // the next datagram overwrites.
  void receive_from(platform::MulticastSocket& socket, std::span<std::uint8_t> buffer) {
    if (!socket.is_open()) return;
    for (int i = 0; i < kReceiveBurst; ++i) {
      auto datagram = socket.receive(buffer);
      if (!datagram || !*datagram) return;
      // A cut datagram is skipped but still uses up one turn of the burst.
      if ((*datagram)->truncated) continue;
      core.receive({buffer.first((*datagram)->size), (*datagram)->source, (*datagram)->destination,
                    (*datagram)->interface_index},
                   now_ms());
    }
  }

  void run() {
    std::vector<std::uint8_t> buffer(kMaxMessageBytes);
    std::array<platform::MulticastSocket*, 2> sockets{&v4, &v6};
    std::uint64_t next_scan = now_ms() + kRescanMs;
    while (!stop.load()) {
      std::uint64_t now = now_ms();
      if (now >= next_scan) {
        core.set_links(scan(), now);
        next_scan = now + kRescanMs;
      }
      receive_from(v4, buffer);
      receive_from(v6, buffer);
      // Read again, since handling the received datagrams may have taken time and made more
      // answers due.
      now = now_ms();
      send(core.take_due(now));
      std::uint64_t wait_ms = next_scan > now ? next_scan - now : 0;
      // Sleeps until the nearer of the two deadlines: with a scan in 3000 ms and an answer due in
      // 120 ms it waits 120, and 0 if the answer is already late.
      if (const auto due = core.next_due()) wait_ms = std::min(wait_ms, *due > now ? *due - now : 0);
      (void)platform::MulticastSocket::wait_readable(sockets, wake, static_cast<std::uint32_t>(wait_ms));
    }
    // Sent from this thread once the loop has ended, while the sockets are still open.
    send(core.goodbye());
  }
};

Responder::Responder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Responder::Responder(Responder&&) noexcept = default;
// The present service is withdrawn first: replacing the state destroys its std::thread, which
// terminates the program if it is still joinable.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    withdraw();
    state_ = std::move(other.state_);
  }
  return *this;
}
Responder::~Responder() { withdraw(); }

std::expected<Responder, std::string> Responder::start(const ServiceDescription& description,
                                                       const ResponderOptions& options) {
  auto service = describe(description);
  if (!service) return std::unexpected(description_error_text(service.error(), description));

  auto state = std::make_unique<State>(std::move(*service), options);
  auto v4 = platform::MulticastSocket::open(Family::V4, kPort);
  if (!v4) return std::unexpected(i18n::format("port UDP {} : {}", "UDP port {}: {}", kPort, v4.error().text));
  state->v4 = std::move(*v4);
  // IPv6 is a bonus: a system without it, or a port held there, leaves
  // the service announced over IPv4.
  if (auto v6 = platform::MulticastSocket::open(Family::V6, kPort)) state->v6 = std::move(*v6);
  if (!state->wake.is_open()) {
    return std::unexpected(i18n::text_string("signal de réveil indisponible", "wake-up signal unavailable"));
  }
  // Joined before the thread starts: a query sent once start returns is
  // heard.
  state->core.set_links(state->scan(), state->now_ms());
  // Taken before `state` is moved into the Responder; the object it points to stays in place.
  State* raw = state.get();
  auto thread = platform::start_thread("vemro-mdns", [raw] { raw->run(); });
  if (!thread) return std::unexpected(thread.error().text);
  // If the thread could not start, the state is destroyed with no thread to join.
  state->thread = std::move(*thread);
  return Responder(std::move(state));
}

// May be called repeatedly: a moved-from Responder has no state, and a joined thread is no longer
// joinable. The flag is set before the wake-up so that the woken loop sees it, and join returns
// after the goodbye has been handed to the sockets.
void Responder::withdraw() {
  if (!state_ || !state_->thread.joinable()) return;
  state_->stop.store(true);
  state_->wake.raise();
  state_->thread.join();
}

}  // namespace vemro::mdns
