#pragma once

#include "link/link_status.hpp"

// What the state and event writers read of a machine link: the copy of the
// status that the link's session publishes, with the console lines and
// events that appeared since the previous copy.
namespace vemro::vue {

using link::AlarmState;
using link::CardJob;
using link::JobState;
using link::LinkEvent;
using link::LinkState;
using link::LinkStatus;
using link::RemoteJob;
namespace link_event = link::link_event;

}  // namespace vemro::vue
