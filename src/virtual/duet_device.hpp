#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "duet/duet_bridge.hpp"
#include "virtual/cnc_sim.hpp"
#include "virtual/duet_sim.hpp"

namespace vemro::virt {

// The simulated Duet board with the real Duet translator in front of it:
// the translator's requests are answered by the board at once, in process,
// so that a virtual Duet machine speaks GRBL to the driver as a Duet link
// does. The translator's clock is real milliseconds since the machine was
// built; the board's is simulated time.
class DuetDevice {
 public:
  // At most this many rounds of requests per exchange; the rest wait for
  // the next read or write.
  static constexpr int kMaxPasses = 16;

  // Unlocks the core (quietly) and logs the translator in to the board.
  static std::unique_ptr<DuetDevice> build(CncSim& core);

  // Lets `simulated_ms` pass on the board, then the translator's turn at
  // `now_ms`; gives the GRBL text for the driver.
  std::string advance(CncSim& core, double simulated_ms, std::uint64_t now_ms);
  // GRBL bytes from the driver; no simulated time passes.
  void input(CncSim& core, std::string_view bytes, std::uint64_t now_ms);
  // A further connection: what the translator had written is dropped.
  void on_connect() { bridge_.take_output(); }

  // A request of another client of the board (its web page, say), from
  // address `client`; none while the board restarts.
  std::optional<DuetSimAnswer> other_client(CncSim& core, std::string_view path,
                                            std::string_view client = "10.0.0.2") {
    return board_.handle_http(core, "GET", path, std::nullopt, "", client);
  }

  const DuetSim& board() const { return board_; }
  const duet::DuetBridge& bridge() const { return bridge_; }

 private:
  DuetDevice() = default;
  void exchange(CncSim& core, std::uint64_t now_ms);

  DuetSim board_{""};
  duet::DuetBridge bridge_{""};
};

}  // namespace vemro::virt
