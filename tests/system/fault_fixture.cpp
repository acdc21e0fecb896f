/*
 * Runs a simulated GRBL controller on a thread of its own, reached over loopback TCP or a
 * pseudo-terminal, and drives the hub over HTTP from the test's side. The serving thread reads the
 * hub's bytes, records the lines, advances the simulation with the clock, matches each "ok" or
 * "error:" to the oldest line still waiting, and sends the output back. One mutex guards the
 * simulation, the record and the connection; each pass ends by waking the threads that wait on
 * them. The device's polls return the last state read even when time ran out, so callers check it.
 */
#include "fault_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "profiles/device_profile.hpp"
#include "virtual/setup_from_profile.hpp"

namespace vemro::system {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Limit of each wait and poll below; waits that follow one another add up.
constexpr auto kBound = 20s;

// The default GRBL machine, with its homing cycle off so that it starts
// idle and the position counts as known.
virt::SimSetup peer_setup() {
  virt::SimSetup setup = virt::setup_from_profile(profiles::DeviceProfile::defaults());
  for (auto& [number, text] : setup.settings) {
    if (number == 22) text = '0';
  }
  return setup;
}

// Takes an unsigned byte, since a plain char may be negative and would fail the 0x80 test.
bool real_time(unsigned char byte) { return byte == '?' || byte == '!' || byte == '~' || byte == 0x18 || byte >= 0x80; }

// The result points into `text` and is empty for a blank one. A '\r' is kept, which answer_lines()
// removes itself.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Called with the peer's mutex held, so the 2 s limit also bounds how long a test thread can be
// kept waiting; what is left by then is dropped.
void write_fully(int fd, std::string_view bytes) {
  const auto limit = Clock::now() + 2s;
  while (!bytes.empty() && Clock::now() < limit) {
    const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A pseudo-terminal is no socket: send() refuses it, and write() takes over.
    if (count < 0 && errno == ENOTSOCK) {
      const ssize_t written = ::write(fd, bytes.data(), bytes.size());
      if (written > 0) bytes.remove_prefix(static_cast<std::size_t>(written));
      if (written < 0 && errno != EAGAIN) return;
      if (written <= 0) ::poll(nullptr, 0, 1);
      continue;
    }
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (count < 0 && errno != EAGAIN) {
      return;
    } else {
      // The socket's buffer is full: wait up to 10 ms for room rather than spin.
      pollfd entry{fd, POLLOUT, 0};
      ::poll(&entry, 1, 10);
    }
  }
}

}  // namespace

GrblPeer::GrblPeer(Wire wire, double speed) : wire_(wire), speed_(speed), sim_(peer_setup()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vemro-fault-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  if (wire_ == Wire::Tcp) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose a free one, which getsockname() reads back; on failure
    // tcp_port_ stays 0.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      tcp_port_ = ntohs(address.sin_port);
    }
  } else {
    port_path_ = folder_ / "ttyCNC";
    open_terminal();
  }
  (void)sim_.take_output();  // the power-up greeting went nowhere
  // Started last: the thread uses the descriptors and the simulation set up above.
  thread_ = std::thread([this] { run(); });
}

GrblPeer::~GrblPeer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // Joined with the mutex released, since run() needs it to see stop_, and before the descriptors
  // it uses are closed.
  thread_.join();
  if (connection_ >= 0) ::close(connection_);
  if (terminal_port_ >= 0) ::close(terminal_port_);
  if (listener_ >= 0) ::close(listener_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> GrblPeer::hub_arguments() const {
  if (wire_ == Wire::Tcp) return {"--reseau", fmt::format("127.0.0.1:{}", tcp_port_)};
  return {"--port", port_path_.string()};
}

// Called before the thread starts or with the mutex held. If no terminal can be had, connection_
// stays -1 and nothing is served.
void GrblPeer::open_terminal() {
  int machine = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  char name[256] = {};
  if (::openpty(&machine, &terminal_port_, name, &raw, nullptr) != 0) return;
  ::fcntl(machine, F_SETFL, ::fcntl(machine, F_GETFL) | O_NONBLOCK);
  ::fcntl(machine, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal_port_, F_SETFD, FD_CLOEXEC);
  std::error_code ignored;
  // The system names each terminal itself; the link gives the hub one fixed path. An old link
  // would make create_symlink() fail.
  std::filesystem::remove(port_path_, ignored);
  std::filesystem::create_symlink(name, port_path_, ignored);
  connection_ = machine;
}

void GrblPeer::close_connection() {
  // Set to -1 as it is closed, so that the destructor does not close it a second time. The TCP
  // listener stays open for the hub to connect again.
  if (connection_ >= 0) ::close(std::exchange(connection_, -1));
  if (terminal_port_ >= 0) ::close(std::exchange(terminal_port_, -1));
  if (wire_ == Wire::Serial) {
    std::error_code ignored;
    std::filesystem::remove(port_path_, ignored);
  }
}

void GrblPeer::unplug() {
  // The serving thread closes what it may be reading: a descriptor closed
  // here could be reused at once by the test's next socket.
  std::unique_lock lock(mutex_);
  unplug_ = true;
  // The wait releases the mutex, which run() needs to clear the flag.
  changed_.wait_for(lock, kBound, [&] { return !unplug_; });
}

void GrblPeer::plug() {
  std::lock_guard lock(mutex_);
  // Over TCP there is nothing to do: the listener never closed.
  if (wire_ != Wire::Serial || connection_ >= 0) return;
  open_terminal();
  sim_.soft_reset();  // DTR resets the board when the port opens
}

void GrblPeer::reset() {
  std::lock_guard lock(mutex_);
  sim_.soft_reset();
  pending_.clear();
  // With 10 lines received and 7 answered, this goes from 7 to 10: the last three keep no answer,
  // and the next "ok" marks the eleventh line.
  answered_ = lines_.size();  // what it held is never answered
}

void GrblPeer::power_cycle() {
  std::lock_guard lock(mutex_);
  // The greeting stays in the new simulation's output, and run() sends it on its next pass.
  sim_ = virt::CncSim(peer_setup());  // greets as it starts
  pending_.clear();
  answered_ = lines_.size();
}

// Each pass waits at most 2 ms for input, with the mutex released, then handles it and advances
// the simulation with the mutex held.
void GrblPeer::run() {
  char buffer[4096];
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      if (unplug_) {
        close_connection();
        unplug_ = false;
      }
      // The copy stays valid without the mutex: while this thread runs, it alone closes the
      // connection, and plug() sets one only where there is none.
      fd = connection_;
    }
    // One hub is served at a time; another connection waits in the listener's queue until this one
    // closes.
    if (fd < 0 && wire_ == Wire::Tcp) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 2) > 0) {
        const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        std::lock_guard lock(mutex_);
        if (accepted >= 0) {
          connection_ = accepted;
          ++connections_;
        }
      }
    } else if (fd >= 0) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 2) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        if (count > 0) {
          take(std::string_view(buffer, static_cast<std::size_t>(count)), Clock::now());
        } else if (wire_ == Wire::Tcp && connection_ == fd && (count == 0 || errno != EAGAIN)) {
          close_connection();  // the hub went
        }
      }
    } else {
      ::poll(nullptr, 0, 2);
    }

    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double, std::milli>(now - last_advance_).count();
    last_advance_ = now;
    // At speed 4, 2.5 ms of real time run 10 simulated ms. This goes on with no hub connected, so
    // the lines received are still executed.
    sim_.run_for(elapsed * speed_);
    const std::string output = sim_.take_output();
    // Lines are marked answered even with no connection; the output is then dropped, not kept for
    // the next hub.
    answer_lines(output, now);
    if (connection_ >= 0 && !output.empty()) write_fully(connection_, output);
    changed_.notify_all();
  }
}

// Called with the mutex held. A line may come in several reads: pending_ keeps its beginning
// between calls.
void GrblPeer::take(std::string_view bytes, Clock::time_point now) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x18) {
      // Only the first reset is timed; later ones still reach the simulation.
      if (!reset_byte_at_) reset_byte_at_ = now;
      sim_.input(std::string_view(&c, 1));
      pending_.clear();
      answered_ = lines_.size();
      continue;
    }
    sim_.input(std::string_view(&c, 1));
    // The simulation has it, but the record leaves it out: "G1?X1" is kept as "G1X1".
    if (real_time(byte)) continue;
    if (c != '\n' && c != '\r') {
      pending_ += c;
      continue;
    }
    // "\r\n" ends one line, not two: at the '\n', pending_ is already empty.
    if (!pending_.empty()) lines_.push_back({std::string(trimmed(pending_)), now, std::nullopt});
    pending_.clear();
  }
}

// GRBL answers lines in the order it received them, so counting answers is enough to pair them.
// Output cut mid-line waits in answers_ for its end.
void GrblPeer::answer_lines(std::string_view output, Clock::time_point now) {
  answers_ += output;
  for (std::size_t end = answers_.find('\n'); end != std::string::npos; end = answers_.find('\n')) {
    const std::string_view line = trimmed(std::string_view(answers_).substr(0, end));
    const std::string_view text = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    // Greetings and status reports are passed over, and so is an answer when no line waits for
    // one.
    if ((text == "ok" || text.starts_with("error:")) && answered_ < lines_.size()) {
      lines_[answered_++].answered = now;
    }
    // Last, because `line` and `text` point into answers_.
    answers_.erase(0, end + 1);
  }
}

std::vector<ReceivedLine> GrblPeer::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<Clock::time_point> GrblPeer::reset_byte_at() const {
  std::lock_guard lock(mutex_);
  return reset_byte_at_;
}

int GrblPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// `done` runs with the mutex held: calling lines() or another locking method of this peer from it
// would deadlock. False when the time runs out.
bool GrblPeer::wait_for_lines(const std::function<bool(const std::vector<ReceivedLine>&)>& done) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kBound, [&] { return done(lines_); });
}

// Only waits, as run() does the advancing. A controller left in alarm never counts as idle, so
// this then returns false after the full time.
bool GrblPeer::wait_idle() const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(
      lock, kBound, [&] { return sim_.planner.empty() && sim_.rx.empty() && sim_.state == virt::CncState::Idle; });
}

namespace {

// The JSON object of a read; a failed one is reported, and reads as an
// object whose every key the tests look at is null.
json answer_of(const hub::testing::Reply& reply) {
  json value = json::parse(reply.body, nullptr, false);
  if (reply.status == 200 && value.is_object()) return value;
  ADD_FAILURE() << "status " << reply.status << "\n" << reply.head << reply.body;
  // The keys must exist: reading a missing one from a const json object is undefined behaviour.
  return json{{"link", nullptr}, {"state", nullptr},       {"error", nullptr},
              {"job", nullptr},  {"interrupted", nullptr}, {"hub", nullptr}};
}

}  // namespace

json Device::status() const { return answer_of(send("GET", "/hub/v1/status")); }

json Device::view() const {
  // The highest number there is, so no log entry comes after it.
  const auto since = std::numeric_limits<std::uint64_t>::max();
  return answer_of(send("GET", fmt::format("/hub/v1/view?since={}", since)));
}

namespace {

// Reads at least once, then every 20 ms.
json poll_until(const std::function<json()>& read, const std::function<bool(const json&)>& done) {
  const auto limit = Clock::now() + kBound;
  json state = read();
  while (!done(state) && Clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
    state = read();
  }
  return state;
}

}  // namespace

json Device::status_until(const std::function<bool(const json&)>& done) const {
  return poll_until([this] { return status(); }, done);
}

json Device::view_until(const std::function<bool(const json&)>& done) const {
  return poll_until([this] { return view(); }, done);
}

json Device::wait_ready() const {
  // A job starts once the controller has answered the start-up queries.
  view_until([](const json& v) { return v["link"] == "connected" && v.value("settings_ready", false); });
  // Runs even if the first wait timed out. A machine in alarm uses up this wait too and is
  // returned as it is.
  return status_until([](const json& s) { return s["link"] == "connected" && s["state"] == "idle"; });
}

// Queues the job, asks for a confirmation, then starts the job with it. A refused start fails the
// test but still returns the id; a job that was not queued returns 0.
std::uint64_t Device::run_job(const json& job) const {
  const hub::testing::Reply queued = send("POST", "/hub/v1/jobs", job.dump());
  const json id = json::parse(queued.body, nullptr, false)["id"];
  if (!id.is_number_unsigned()) {
    ADD_FAILURE() << "queued: " << queued.body;
    return 0;
  }
  const json asked = json::parse(call("ask", {{"action", "start_job"}}).body, nullptr, false);
  const json confirmation = asked["result"]["id"];
  const hub::testing::Reply started = send("POST", fmt::format("/hub/v1/jobs/{}/start", id.get<std::uint64_t>()),
                                           json{{"confirmation", confirmation}}.dump());
  EXPECT_EQ(started.status, 200) << started.body;
  return id.get<std::uint64_t>();
}

std::string zigzag_job(int moves) {
  std::string job = "G21 G90 G94\nG0 Z1\nG0 X0 Y0\n";
  for (int i = 1; i <= moves; ++i) {
    // Rows of 40 half-millimetre steps, each row back the other way.
    const int row = (i - 1) / 40;
    // Move 40 is step 40 of row 0, X20.0 Y0.0; move 41 is step 1 of row 1, column 39, X19.5 Y0.5.
    const int step = (i - 1) % 40 + 1;
    const int column = row % 2 == 0 ? step : 40 - step;
    // Columns and rows count half millimetres, written with whole numbers only: 39 gives 39 / 2 =
    // 19 and 39 % 2 * 5 = 5, so "19.5".
    job += fmt::format("G1 X{}.{} Y{}.{} F600\n", column / 2, column % 2 * 5, row / 2, row % 2 * 5);
  }
  return job + "G0 Z5\n";
}

}  // namespace vemro::system
