#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/front_end.hpp"
#include "hub/guarded.hpp"
#include "hub/paired_clients.hpp"
#include "hub/pairing.hpp"
#include "profiles/device_profile.hpp"

// The one record that the main thread and the request threads share. Its
// parts sit under separate mutexes; a handler takes them one at a time,
// and where two nest the order is: live part before machine information,
// service part before link slot, service part before machine information.
// Nothing is held while a handler waits for the machine.
namespace vemro::hub {

// The service part: pairing, paired devices and the log lines waiting for
// the console. (The job queue, job owner, jog holder and confirmation
// owners join it with the handlers that use them.)
struct ServicePart {
  static constexpr std::size_t kMaxLogLines = 300;

  PairingCode pairing;
  std::vector<PairedClient> clients;
  std::deque<std::string> log_lines;        // oldest first
  std::optional<std::string> pending_code;  // a new code the main loop must save
};

class HubState {
 public:
  // The first pairing code is made from the seed's bytes; the machine
  // information starts as the built-in default profile.
  HubState(std::string name, std::string host_name, bool headless, std::uint64_t seed);

  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  // Fixed before the record is shared; read without a lock.
  const std::string& name() const { return name_; }
  const std::string& host_name() const { return host_name_; }
  bool headless() const { return headless_; }

  // Installs the front-end files; only before the record is shared.
  void set_studio(std::unique_ptr<FrontEndSource> source) { studio_ = std::move(source); }
  const FrontEndSource* studio() const { return studio_.get(); }
  // A front-end is installed and holds "pendant.html".
  bool has_pendant_page() const;

  // The service part, locked for as long as the handle lives.
  Guarded<ServicePart>::Locked service() { return service_.lock(); }

  // Appends "[hh:mm:ss UTC] text" to the waiting log lines (at most 300,
  // the oldest dropped); control characters are replaced. The caller holds
  // the service part.
  static void log(ServicePart& service, std::string_view text);
  // The same, taking the service part for it.
  void log_locked(std::string_view text);
  std::vector<std::string> take_log_lines();
  std::optional<std::string> take_pending_code();

  // Adopts a kept code when it is valid (stored upper-cased).
  bool adopt_code(std::string_view text);
  std::string pairing_code();

  // The machine information: the profile shown when no machine is up.
  void set_profile(profiles::DeviceProfile profile);
  profiles::DeviceProfile profile();
  std::string profile_name();

 private:
  const std::string name_;
  const std::string host_name_;
  const bool headless_;
  std::unique_ptr<FrontEndSource> studio_;

  Guarded<ServicePart> service_;
  Guarded<profiles::DeviceProfile> machine_information_;
};

// UTC seconds since 1970 with the fraction of the second; 0 for a clock
// that reads an earlier date.
double unix_time_now();

}  // namespace vemro::hub
