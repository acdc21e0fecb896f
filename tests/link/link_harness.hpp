#pragma once

// Starting a link in a test and reading what it publishes. The status
// reader keeps every console line and event it has seen, since each
// Link::status call hands them out only once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "link/link.hpp"
#include "profiles/device_profile.hpp"

namespace vemro::link::testing {

using namespace std::chrono_literals;

inline std::shared_ptr<Link> start_link(std::unique_ptr<Transport> transport, const profiles::DeviceProfile& profile,
                                        std::optional<std::filesystem::path> state_folder = std::nullopt,
                                        const std::function<void(LinkOptions&)>& adjust = {}) {
  LinkOptions options = LinkOptions::for_machine(profile, false, state_folder);
  if (adjust) adjust(options);
  auto link = Link::start(LinkSetup{
      std::move(transport), "sim", std::move(options), profile, state_folder, false, {}, nullptr, {}, {}, {}});
  EXPECT_TRUE(link) << link.error().message();
  return link ? *link : nullptr;
}

class StatusLog {
 public:
  explicit StatusLog(Link& link) : link_(&link) {}

  // Reads the link's status once, keeping its console and events.
  const LinkStatus& poll() {
    last_ = link_->status();
    console_.insert(console_.end(), last_.console.begin(), last_.console.end());
    events_.insert(events_.end(), last_.events.begin(), last_.events.end());
    return last_;
  }

  // Polls until `done` holds for the last status, at most `timeout`.
  ::testing::AssertionResult wait_for(const std::function<bool(const LinkStatus&)>& done,
                                      std::chrono::milliseconds timeout, std::string_view what = "the condition") {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    while (!done(poll())) {
      if (std::chrono::steady_clock::now() > limit) {
        return ::testing::AssertionFailure()
               << what << " not reached within " << timeout.count() << " ms; last " << console_text(8);
      }
      std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionSuccess();
  }

  // The link has heard the controller and read its settings.
  ::testing::AssertionResult wait_connected(std::chrono::milliseconds timeout = 10s) {
    return wait_for(
        [&](const LinkStatus& s) {
          return s.link == LinkState::Connected && s.grbl_state.kind == machine::GrblState::Idle &&
                 count_machine_events<machine::event::SettingsRead>() > 0;
        },
        timeout, "connected and idle");
  }

  const LinkStatus& last() const { return last_; }
  const std::vector<Notice>& console() const { return console_; }
  const std::vector<LinkEvent>& events() const { return events_; }

  template <class E>
  std::size_t count_events() const {
    return std::count_if(events_.begin(), events_.end(),
                         [](const LinkEvent& e) { return std::holds_alternative<E>(e); });
  }
  template <class E>
  std::size_t count_machine_events() const {
    return std::count_if(events_.begin(), events_.end(), [](const LinkEvent& e) {
      const auto* m = std::get_if<link_event::Machine>(&e);
      return m && std::holds_alternative<E>(m->event);
    });
  }
  std::size_t count_console(std::string_view text) const {
    return std::count_if(console_.begin(), console_.end(), [&](const Notice& n) { return n.text == text; });
  }
  // The last `n` console lines.
  std::string console_text(std::size_t n) const {
    std::string text;
    for (std::size_t i = console_.size() > n ? console_.size() - n : 0; i < console_.size(); ++i) {
      text += "\n  " + console_[i].text;
    }
    return text;
  }

 private:
  Link* link_;
  LinkStatus last_;
  std::vector<Notice> console_;
  std::vector<LinkEvent> events_;
};

// Holds the session inside an operation until released.
class SessionHold {
 public:
  explicit SessionHold(Link& link)
      : released_(release_.get_future().share()),
        answer_(link.submit<int>([this](Session&) -> std::expected<int, LinkError> {
          entered_.set_value();
          released_.wait();
          return 0;
        })) {
    entered_.get_future().wait();
  }
  ~SessionHold() { release(); }
  void release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }
  std::expected<int, LinkError> answer() { return answer_.wait(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<bool> released_flag_{false};
  Link::PendingAnswer<int> answer_;
};

// A job of `lines` lines: short moves along X, towards its negative end,
// each line unlike every other.
inline std::string x_job(int lines) {
  std::string text = "G21 G90 G1 F30000\n";
  for (int i = 1; i < lines; ++i) text += fmt::format("X-{:.3f}\n", 0.02 * i);
  return text;
}

// Starts a job on the link as the client's start command does.
inline std::expected<machine::JobStartReport, LinkError> start_job(Link& link, std::string gcode) {
  const auto prompt = link.ask_confirmation(machine::ConfirmAction::StartJob);
  if (!prompt) return std::unexpected(prompt.error());
  auto started = link.start_job(
      JobStartRequest{"piece.nc", std::move(gcode), prompt->token, machine::ConfirmAction::StartJob, {}, 60.0, {}, {}});
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(started->report);
}

// Occurrences of `needle` in `text`.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Whether `line` comes to wait in the hub, behind other lines, within
// `timeout`: the session is asked, so that no lock of the caller's is
// needed.
inline bool waits_in_hub(Link& link, std::string_view line, std::chrono::milliseconds timeout = 2s) {
  for (const auto limit = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < limit;) {
    const auto waits = link.call<bool>([&](Session& session) -> std::expected<bool, LinkError> {
      return std::ranges::any_of(session.machine().pending(), [&](const auto& p) { return p.text == line; });
    });
    if (waits && *waits) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The stock GRBL profile.
inline profiles::DeviceProfile grbl_profile() { return profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl); }

}  // namespace vemro::link::testing
