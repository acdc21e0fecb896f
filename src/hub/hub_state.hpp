#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/front_end.hpp"
#include "hub/guarded.hpp"
#include "hub/job_queue.hpp"
#include "hub/paired_clients.hpp"
#include "hub/pairing.hpp"
#include "hub/state_freshness.hpp"
#include "hub/views.hpp"
#include "profiles/device_profile.hpp"
#include "protocol/confirmations.hpp"

namespace vemro::link {
class Link;
}

// The one record that the main thread and the request threads share. Its
// parts sit under separate mutexes:
//
//   service part   pairing, paired devices, job owner, jog holder,
//                  confirmation owners, log lines, pending pairing code
//   link slot      the current machine link (copied, never used under it)
//   live part      the views: the stored machine object and its logs
//   pending        a profile sent by a client, for the main loop
//   machine info   the profile shown when no link is up
//   freshness      which publication of the link the stored object shows
//
// Each operation takes them one at a time. Where two nest the order is:
// live part before machine information, service part before link slot,
// service part before machine information. No part is held while a
// handler waits for the machine. A part whose holder failed is taken all
// the same, with its data as it was left.
namespace vemro::hub {

// The reserved device id of the hub itself: a NUL byte and "hôte". No
// request can claim it (control characters are refused in device ids).
inline constexpr std::string_view kHostId{"\0h\xC3\xB4te", 6};

// The device that owns the job now running on the machine.
struct JobOwner {
  enum class Origin : std::uint8_t {
    Queued,  // started from the queue: job_id names the entry
    Direct,  // an SD-card start, or a job the machine reported by itself
  };
  Origin origin = Origin::Direct;
  std::uint64_t job_id = 0;  // Queued only
  std::string device_id;
  std::string device_name;
  double since = 0;  // UTC seconds when it registered

  bool is_host() const { return device_id == kHostId; }
  bool operator==(const JobOwner&) const = default;
};

// The device that holds the continuous jog.
struct JogHolder {
  std::string device_id;
  std::string device_name;
  bool operator==(const JogHolder&) const = default;
};

// The service part.
struct ServicePart {
  static constexpr std::size_t kMaxLogLines = 300;

  PairingCode pairing;
  clients::PairedClients clients;
  JobQueue queue;
  std::optional<JobOwner> job_owner;
  std::optional<JogHolder> jog_holder;
  // Which device asked which confirmation number of the current link;
  // cleared whenever a link leaves the slot.
  vue::ConfirmationOwners confirmation_owners;
  // The first alarm or error line of the owned job: why it was cut short.
  std::optional<std::string> job_failure;
  std::deque<std::string> log_lines;        // oldest first
  std::optional<std::string> pending_code;  // a new code the main loop must save

  // What the queue let go of, freed once the part is let go.
  JobQueue::Leftovers take_leftovers() { return queue.take_leftovers(); }
};

class HubState {
 public:
  // The first pairing code is made from the seed's bytes; the machine
  // information starts as the built-in default profile.
  HubState(std::string name, std::string host_name, bool headless, std::uint64_t seed);
  ~HubState();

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

  // ---- The parts, each locked for as long as its handle lives ----

  Guarded<ServicePart>::Locked service() { return service_.lock(); }
  Guarded<Views>::Locked live() { return live_.lock(); }
  // Its lock is its own, taken with no part held.
  StateFreshness& freshness() { return freshness_; }

  // ---- Log lines and the pairing code ----

  // Appends "[hh:mm:ss UTC] text" to the waiting log lines (at most 300,
  // the oldest dropped); control characters are replaced. The caller holds
  // the service part.
  static void log(ServicePart& service, std::string_view text);
  // The same, taking the service part for it.
  void log_locked(std::string_view text);
  // Records a request whose pairing code was accepted in the list of paired
  // devices, never forgetting the job's owner for it, and tells a device new
  // to the list on the console. The caller holds the service part.
  static void note_client(ServicePart& service, const ClientIdentity& identity, double now);
  std::vector<std::string> take_log_lines();
  // Tells the console and the clients (the event "state_file" with "file"
  // and "text") of a file of the state folder the hub could not use.
  void note_state_file(const std::string& file, const std::string& text);
  std::optional<std::string> take_pending_code();

  // Adopts a kept code when it is valid (stored upper-cased).
  bool adopt_code(std::string_view text);
  std::string pairing_code();

  // ---- The machine ----

  // A copy of the link slot's reference.
  std::shared_ptr<link::Link> current_link();

  // Installs a link (its profile becomes the machine information), or
  // drops the current one: the stored machine object becomes the no-link
  // object with `error`, and a job owner is let go. Confirmation owners
  // are cleared whenever a link leaves the slot. Either way the stored
  // object shows no link's state until the main loop builds one.
  void set_link(std::shared_ptr<link::Link> link, std::optional<std::string> error);

  // The machine information. With no link installed, the stored machine
  // object becomes the no-link object of the profile with `error`.
  void set_profile(profiles::DeviceProfile profile, std::optional<std::string> error);
  profiles::DeviceProfile profile();
  std::string profile_name();

  // The profile a client sent, for the main loop; replaces one not yet
  // taken.
  void set_pending_profile(profiles::DeviceProfile profile);
  std::optional<profiles::DeviceProfile> take_pending_profile();

  // A job owner exists, or the stored machine object shows a job.
  bool job_running();
  // The stored machine object shows a job.
  bool job_shown();

  // The main loop's bookkeeping of one turn with the link's state object,
  // at `now` (UTC seconds): its logs go to the views, the object is stored,
  // and its new events settle the job owner, the jog holder and the paired
  // devices.
  void tick(nlohmann::json machine, double now);

  // Lets the job owner go (nothing without one) with a log line; the job
  // was interrupted unless `completed`, for the reason the machine object
  // `machine` gives, else the job's first failure. The caller holds the
  // service part.
  static void end_job(ServicePart& service, const nlohmann::json& machine, bool completed);

 private:
  const std::string name_;
  const std::string host_name_;
  const bool headless_;
  std::unique_ptr<FrontEndSource> studio_;

  Guarded<ServicePart> service_;
  Guarded<std::shared_ptr<link::Link>> link_slot_;
  Guarded<Views> live_;
  Guarded<std::optional<profiles::DeviceProfile>> pending_profile_;
  Guarded<profiles::DeviceProfile> machine_information_;
  StateFreshness freshness_;
};

// UTC seconds since 1970 with the fraction of the second; 0 for a clock
// that reads an earlier date.
double unix_time_now();

}  // namespace vemro::hub

namespace vemro::service {

// The machine object that stands for a link when none is up: the state of
// a link that knows nothing yet with the station part of a new station for
// the profile (no session, no facts, no interrupted job: that record is
// read back when the machine's link opens), "link" "connecting", an empty
// "target" and `error` (null without one).
nlohmann::json machine_json(const profiles::DeviceProfile& profile, const std::optional<std::string>& error);

}  // namespace vemro::service
