#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mdns/service.hpp"

namespace vemro::mdns {

struct ResponderOptions {
  // Interfaces to work on, by name. Empty: every interface that is up and
  // takes multicast, as the system lists them now and later.
  std::vector<std::string> interfaces;
};

// A multicast DNS responder for one service, on UDP port 5353 (IPv4, and
// IPv6 where the system has it), shared with the other responders of the
// host. Its thread "vemro-mdns" probes the service's names (taking the
// next free one if another responder holds one), then announces the
// service and answers queries on every interface it works on, following
// interfaces that come, go or change addresses. Withdrawing (or
// destroying) the responder says goodbye to the network and stops the
// thread.
class Responder {
 public:
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  // Fails with a text for people: a description the wire cannot carry, or
  // port 5353 held by a program that does not share it.
  static std::expected<Responder, std::string> start(const ServiceDescription& description,
                                                     const ResponderOptions& options = {});

  // Sends the goodbye and stops the thread; later calls do nothing.
  void withdraw();

 private:
  struct State;
  explicit Responder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vemro::mdns
