#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "duet/channel.hpp"
#include "duet/duet_bridge.hpp"
#include "link/transport.hpp"
#include "platform/io_error.hpp"

// The transport of a Duet board: the driver writes and reads GRBL text, the
// Duet translator inside turns it into the board's HTTP requests, and
// threads of the link's own carry them: "vemro-duet-commandes" (commands,
// one at a time), "vemro-duet-etat" (object-model polls), one
// "vemro-duet-urgence" per urgent request, and "vemro-duet-fin", which says
// goodbye to the board when the link is dropped. After the login the
// session thread never waits on the board: a read waits at most 5 ms.
namespace vemro::duet {

// A request as a worker gets it, and what comes back.
using RequestChannel = Channel<DuetRequest>;
using ReplyChannel = Channel<DuetReply>;

class DuetLink final : public link::Transport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint16_t kDefaultPort = 80;
  static constexpr auto kReadWait = std::chrono::milliseconds(5);

  // Logs in at once on this thread; fails with a text for people (never
  // holding the password) when the board cannot be reached or refuses.
  static platform::IoResult<std::unique_ptr<DuetLink>> connect(std::string_view address, std::string password,
                                                               std::chrono::milliseconds connect_timeout);

  // Sends "/rr_disconnect" from a thread of its own, then lets the workers end.
  ~DuetLink() override;

  platform::IoResult<std::size_t> read(std::span<char> buffer) override;
  platform::IoResult<void> write_all(std::string_view bytes) override;

  const DuetBridge& bridge() const { return bridge_; }

 private:
  DuetLink(DuetBridge bridge, std::string host, std::uint16_t port);

  std::uint64_t now_ms() const;
  void dispatch_requests();

  DuetBridge bridge_;
  std::shared_ptr<RequestChannel> commands_;
  std::shared_ptr<RequestChannel> status_;
  std::shared_ptr<ReplyChannel> replies_;
  std::string host_;
  std::string pending_output_;
  std::size_t handed_out_ = 0;
  Clock::time_point opened_at_;
  std::uint16_t port_;
};

// DuetLink::connect as the link's maker of Duet transports.
platform::IoResult<std::unique_ptr<link::Transport>> open_duet_link(std::string_view address, std::string password,
                                                                    std::chrono::milliseconds connect_timeout);

}  // namespace vemro::duet
