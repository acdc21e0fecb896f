#pragma once

#include <string>
#include <variant>
#include <vector>

#include "machine/machine_event.hpp"
#include "machine/settings_audit.hpp"

namespace vemro::link {

// What a link tells its clients besides its state: the driver's own events
// and the link's.
namespace link_event {

struct Opened {
  std::string target;
  bool operator==(const Opened&) const = default;
};
struct Machine {
  machine::MachineEvent event;
  bool operator==(const Machine&) const = default;
};
// A continuous jog was cancelled because the client stopped renewing it.
struct JogHeartbeatLost {
  bool operator==(const JogHeartbeatLost&) const = default;
};
struct LinkLost {
  std::string text;
  bool operator==(const LinkLost&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
struct JournalError {
  std::string text;
  bool operator==(const JournalError&) const = default;
};
// The controller's settings were read and checked against the profile.
struct SettingsChecked {
  std::vector<machine::StationFinding> findings;
  bool operator==(const SettingsChecked&) const = default;
};
struct SettingsArchived {
  std::string path;
  bool operator==(const SettingsArchived&) const = default;
};
struct SettingsBackupFailed {
  std::string text;
  bool operator==(const SettingsBackupFailed&) const = default;
};
// A file of the state folder could not be read, written or found, and
// what was done about it.
struct StateFile {
  std::string file;
  std::string text;
  bool operator==(const StateFile&) const = default;
};

}  // namespace link_event

using LinkEvent =
    std::variant<link_event::Opened, link_event::Machine, link_event::JogHeartbeatLost, link_event::LinkLost,
                 link_event::Closed, link_event::JournalError, link_event::SettingsChecked,
                 link_event::SettingsArchived, link_event::SettingsBackupFailed, link_event::StateFile>;

}  // namespace vemro::link
