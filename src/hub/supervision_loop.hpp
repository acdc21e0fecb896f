#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "hub/state_files.hpp"

namespace vemro::hub {
class HubState;
}

namespace vemro::supervision {

using LogSink = std::function<void(std::string_view)>;

// The main thread's loop, one turn every 50 ms until `stop` is set: it
// saves a pairing code that was replaced after too many wrong codes and
// prints the hub's waiting log lines. (Opening and watching the machine
// link joins it with the link.)
void run_loop(hub::HubState& state, const state_files::Folders& folders, const std::atomic<bool>& stop,
              const LogSink& log);

}  // namespace vemro::supervision
