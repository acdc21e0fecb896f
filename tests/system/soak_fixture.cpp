#include "system/soak_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/profile_json.hpp"
#include "hub/hub_process.hpp"
#include "hub/paired_device.hpp"
#include "hub/raw_client.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/tcp_stream.hpp"
#include "virtual/duet_sim.hpp"
#include "virtual/fluidnc_websocket.hpp"
#include "virtual/setup_from_profile.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::soak {

using virt::operator+;
using virt::operator-;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using profiles::Firmware;

Firmware firmware_of(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::Grbl: return Firmware::grbl;
    case ControllerKind::GrblHal: return Firmware::grbl_hal;
    case ControllerKind::FluidNc: return Firmware::fluid_nc;
    case ControllerKind::Marlin: return Firmware::marlin;
    case ControllerKind::Smoothieware: return Firmware::smoothieware;
    case ControllerKind::Duet: return Firmware::duet_rrf;
  }
  return Firmware::grbl;
}

// ---- The controller's side ----

constexpr int kReadWaitMs = 1;
// At most this much simulated time at once, so that the trace ring (65536
// segments) never wraps between two reads of it when a thread was late.
constexpr double kMaxStepMs = 20'000;
// Time runs in the simulators' own step, so that the run can stop as soon
// as everything is at rest.
constexpr double kSliceMs = 5;

// Real time since `last` (then now), as simulated milliseconds.
double simulated_since(Clock::time_point& last, double speed_factor) {
  const auto now = Clock::now();
  const double real_ms = std::chrono::duration<double, std::milli>(now - last).count();
  last = now;
  return std::min(real_ms * speed_factor, kMaxStepMs);
}

struct Request {
  std::string method;
  std::string target;
  std::optional<std::uint64_t> session_key;
  std::string body;
};

// One HTTP request out of `pending`, when it is whole.
std::optional<Request> take_request(std::string& pending) {
  const std::size_t end = pending.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const std::string head = pending.substr(0, end);
  std::size_t length = 0;
  std::optional<std::uint64_t> key;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  Request request;
  first >> request.method >> request.target;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
    if (name == "content-length") length = std::stoul(value);
    if (name == "x-session-key") key = std::stoull(value);
  }
  if (pending.size() < end + 4 + length) return std::nullopt;
  request.session_key = key;
  request.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  return request;
}

}  // namespace

struct ServedController::Impl {
  Impl(ControllerKind kind, double speed_factor, const std::function<void(virt::SimSetup&)>& build, Channel channel)
      : kind(kind), channel(channel), speed_factor(speed_factor) {
    if (channel == Channel::WebSocket && kind != ControllerKind::FluidNc) return;
    virt::SimSetup setup = virt::setup_from_profile(soak_profile(kind));
    // The days judge a STOP by the machine standing still within 500 ms of
    // its answer: a Marlin board built with its emergency parser, which a
    // job's spindle line ahead of the STOP does not hold back.
    setup.marlin.emergency_parser = true;
    if (build) build(setup);
    auto built = virt::VirtualMachine::build(std::move(setup), virt::sim_kind_for(firmware_of(kind)));
    if (!built) return;
    core = std::make_unique<virt::CncSim>(std::move(built->core));
    serial = std::move(built->serial);
    if (kind == ControllerKind::Duet) {
      // As the board's own firmware does: the motion core takes orders at once.
      core->input("$X\n");
      core->execute_lines();
      core->take_output();
    }
    // FluidNC is served as over its Telnet or WebSocket channel, neither of
    // which greets on connect: its start-up banner went to its serial port
    // long before.
    if (kind == ControllerKind::FluidNc) core->take_output();
    auto bound = platform::TcpListener::bind(platform::SocketAddress::loopback_v4(0));
    if (!bound) return;
    listener = std::move(*bound);
    port = listener.local_address()->port;
    acceptor = std::thread([this] { accept_loop(); });
    if (kind == ControllerKind::Duet) board_clock = std::thread([this] { duet_clock(); });
  }

  ~Impl() {
    stopping = true;
    if (acceptor.joinable()) acceptor.join();
    if (board_clock.joinable()) board_clock.join();
    for (std::thread& connection : connections) connection.join();
  }

  // Whether nothing can change before the next request; under `mutex`.
  bool at_rest() const {
    if (!virt::core_at_rest(*core)) return false;
    return kind != ControllerKind::Duet || (!board.job_path && board.queue.empty() && !board.pending);
  }

  // Lets the real time since `last` pass, `speed_factor` times faster, in
  // slices; the time left once everything is at rest is not simulated: it
  // would change nothing, and only cost. Under `mutex`.
  void run_since(Clock::time_point& last) {
    const auto now = Clock::now();
    longest_turn_gap = std::max(longest_turn_gap, now - served_at);
    double left = simulated_since(last, speed_factor);
    do {
      const double slice = std::min(left, kSliceMs);
      if (kind == ControllerKind::Duet) {
        board.run_for(*core, slice);
      } else {
        serial.run_for(*core, slice);
      }
      left -= slice;
      clock_ms += slice;
      watch_switches();
      watch_motion();
    } while (left > 0 && !at_rest());
    clock_ms += std::max(left, 0.0);
    served_at = Clock::now();
  }

  // Notes when the carriage moved, and counts it coming into a watched
  // zone; under `mutex`.
  void watch_motion() {
    const bool moved = core->position != moved_from;
    if (moved) {
      moved_from = core->position;
      moved_at_ms = clock_ms;
    }
    const virt::Vec3 work = core->work_position();
    // A zero, a G92 or a reset that drops the G92 shift moves a zone drawn
    // in work coordinates onto a carriage that stands still: nothing came
    // into it, and what would move the carriage from there is the hub's to
    // refuse, as it does.
    const bool frame_moved = core->work_offset() != frame_offset;
    frame_offset = core->work_offset();
    for (std::size_t i = 0; i < zones.size(); ++i) {
      const WatchedZone& zone = zones[i];
      const virt::Vec3& at = zone.work_frame ? work : core->position;
      const bool inside = at[0] > zone.x0 && at[0] < zone.x1 && at[1] > zone.y0 && at[1] < zone.y1;
      const bool zone_came = zone.work_frame && frame_moved && !moved;
      // A homing search goes to the switches whatever lies between, as it
      // may press them: only the moves the hub plans keep out.
      if (inside && !inside_zone[i] && core->state != virt::CncState::Home && !zone_came) {
        ++zone_entries;
        last_zone_entry = fmt::format(
            "the carriage came into {} ({} {:g} to {:g}, Y {:g} to {:g}) at machine ({:g}, {:g}, {:g}), work ({:g}, "
            "{:g}, {:g}), controller {}",
            zone.name, zone.work_frame ? "work X" : "machine X", zone.x0, zone.x1, zone.y0, zone.y1,
            core->position[0], core->position[1], core->position[2], work[0], work[1], work[2], core->state_text());
      }
      inside_zone[i] = inside;
    }
  }

  // Counts the carriage coming onto a limit switch, which only a homing
  // search may do; under `mutex`.
  void watch_switches() {
    for (int axis = 0; axis < 3; ++axis) {
      const bool on = core->limit_switch(axis) != 0;
      if (on && !pressed[axis] && core->state != virt::CncState::Home) {
        ++switch_hits;
        const char name = "XYZ"[axis];
        last_switch_hit = fmt::format("{} switch pressed at machine ({:g}, {:g}, {:g}), controller {}", name,
                                      core->position[0], core->position[1], core->position[2], core->state_text());
      }
      pressed[axis] = on;
    }
  }

  // Reads the trace's new segments into the record; under `mutex`.
  void read_trace() {
    const virt::TraceSlice slice = core->trace.since(trace_index);
    if (slice.trimmed) lost = true;
    for (const virt::TraceSegment& segment : slice.segments) {
      if (segment.kind == virt::TraceKind::Feed || segment.kind == virt::TraceKind::Rapid) {
        moves.push_back(segment.to - segment.from);
      }
      if (segment.kind == virt::TraceKind::Feed) {
        last_cut_end = segment.to;
        for (std::size_t system = 0; system < 6; ++system) {
          last_cut_offsets[system] = core->wcs_offsets[system] + core->g92 + virt::Vec3{0, 0, core->tlo};
        }
      }
      if (segment.kind == virt::TraceKind::Homing) {
        for (int axis = 0; axis < 3; ++axis) {
          if (segment.to[axis] != segment.from[axis]) ++homing_moves[axis];
        }
      }
    }
    trace_index = core->trace.end_index();
  }

  void accept_loop() {
    while (!stopping) {
      auto accepted = listener.accept(5);
      if (!accepted) continue;
      if (kind == ControllerKind::Duet) {
        connections.emplace_back(
            [this, stream = std::move(accepted->stream)]() mutable { serve_http(std::move(stream)); });
        continue;
      }
      // A board whose restart took its USB port away takes no connection
      // until the port is back, its own time running meanwhile.
      if (!port_back()) {
        ++turned_away;
        continue;  // the connection closes here
      }
      // One client at a time, as on a serial port. Another program on the
      // computer (a test's hub reconnecting to a port it once used, which
      // this controller now holds) would share the controller's answers with
      // the day's hub, and write its own lines between the hub's.
      if (client_served.load()) {
        ++turned_away;
        continue;  // the connection closes here
      }
      client_served = true;
      connections.emplace_back([this, stream = std::move(accepted->stream)]() mutable {
        serve_serial(std::move(stream));
        client_served = false;
      });
    }
  }

  // Whether a board's USB port is there to be opened; under no lock.
  bool port_back() {
    std::lock_guard lock(mutex);
    if (!serial.detached()) return true;
    serial.run_for(*core, simulated_since(absent_since, speed_factor));
    return serial.port_present();
  }

  // A serial-line controller: what arrives goes in, simulated time passes,
  // what it wrote goes out; a board's restart that takes its USB port away
  // ends the connection. Over FluidNC's WebSocket each connection opens
  // with its own upgrade, and the board's frames wrap both ways.
  void serve_serial(platform::TcpStream stream) {
    {
      std::lock_guard lock(mutex);
      if (connections_made++ > 0 && kind != ControllerKind::FluidNc) serial.on_connect(*core);
    }
    std::optional<virt::FluidNcWebSocket> websocket;
    if (channel == Channel::WebSocket) websocket.emplace();
    stream.set_read_timeout(kReadWaitMs);
    (void)stream.set_nodelay(true);
    char buffer[65536];
    auto last = Clock::now();
    while (!stopping) {
      auto count = stream.read(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
      if (count && *count == 0) return;
      if (!count && count.error().kind != platform::IoKind::TimedOut) return;
      std::string out;
      bool closed = false;
      {
        std::lock_guard lock(mutex);
        const std::string_view bytes = count ? std::string_view(buffer, *count) : std::string_view();
        if (websocket) {
          auto received = websocket->receive(bytes, clock_ms);
          out = std::move(received.reply);
          closed = received.closed;
          serial.input(*core, received.for_board);
        } else {
          serial.input(*core, bytes);
        }
        run_since(last);
        if (websocket) websocket->push_status(*core, clock_ms);
        const std::string written = serial.take_output(*core);
        out += websocket ? websocket->send(written, clock_ms) : written;
        read_trace();
        if (serial.detached() || dropping.exchange(false)) return;
      }
      if (!out.empty() && !stream.write_all(out)) return;
      if (closed) return;
    }
  }

  // The Duet board's HTTP interface, request after request.
  void serve_http(platform::TcpStream stream) {
    stream.set_read_timeout(20);
    std::string pending;
    char buffer[65536];
    while (!stopping) {
      if (auto request = take_request(pending)) {
        std::optional<virt::DuetSimAnswer> answer;
        {
          std::lock_guard lock(mutex);
          set_client_clock();
          answer = board.handle_http(*core, request->method, request->target, request->session_key, request->body);
          read_trace();
        }
        if (!answer) return;  // restarting: no answer
        const std::string reply = fmt::format("HTTP/1.1 {} OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                                              answer->status, answer->content_type, answer->body.size(), answer->body);
        if (!stream.write_all(reply)) return;
        continue;
      }
      auto count = stream.read(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
      if (count && *count == 0) return;
      if (!count && count.error().kind != platform::IoKind::TimedOut) return;
      if (count) pending.append(buffer, *count);
    }
  }

  // Sessions and replies age in real time, as the hub's polls run, not in
  // the board's faster time; under `mutex`.
  void set_client_clock() {
    board.client_clock_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }

  // The board's own time.
  void duet_clock() {
    auto last = Clock::now();
    while (!stopping) {
      {
        std::lock_guard lock(mutex);
        set_client_clock();
        run_since(last);
        read_trace();
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  const ControllerKind kind;
  const Channel channel;
  double speed_factor;  // under `mutex`
  const Clock::time_point started = Clock::now();
  platform::TcpListener listener;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;  // the simulation and the record
  std::unique_ptr<virt::CncSim> core;
  virt::SerialSim serial;
  virt::DuetSim board{""};
  int connections_made = 0;
  Clock::time_point absent_since = Clock::now();  // a board's USB port left then
  std::atomic<bool> client_served{false};
  std::atomic<bool> dropping{false};  // the connection served is to end
  std::atomic<std::uint32_t> turned_away{0};
  std::uint64_t trace_index = 0;
  std::vector<virt::Vec3> moves;
  bool lost = false;
  std::uint64_t lines_at_start = 0;
  virt::Vec3 position_at_start{};
  std::array<std::uint32_t, 3> homing_moves{};
  std::array<bool, 3> pressed{};
  std::uint32_t switch_hits = 0;
  std::string last_switch_hit;
  Clock::time_point served_at = Clock::now();
  Clock::duration longest_turn_gap{};
  double clock_ms = 0;
  double moved_at_ms = 0;
  virt::Vec3 moved_from{};
  virt::Vec3 frame_offset{};  // the work offset in force at the last slice
  std::vector<WatchedZone> zones;
  std::vector<bool> inside_zone;
  std::uint32_t zone_entries = 0;
  std::string last_zone_entry;
  std::optional<virt::Vec3> last_cut_end;
  std::array<virt::Vec3, 6> last_cut_offsets{};

  std::thread acceptor;
  std::thread board_clock;             // the Duet board's
  std::list<std::thread> connections;  // touched by the acceptor, then the destructor
};

std::string_view kind_name(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::Grbl: return "GRBL";
    case ControllerKind::GrblHal: return "grblHAL";
    case ControllerKind::FluidNc: return "FluidNC";
    case ControllerKind::Marlin: return "Marlin";
    case ControllerKind::Smoothieware: return "Smoothieware";
    case ControllerKind::Duet: return "Duet";
  }
  return "";
}

profiles::DeviceProfile soak_profile(ControllerKind kind, Channel channel) {
  auto profile = profiles::DeviceProfile::for_firmware(firmware_of(kind));
  profile.name = fmt::format("Soak {}", kind_name(kind));
  // Brisk moves: a short job still runs long enough in simulated time.
  profile.acceleration = {1000, 1000, 1000};
  if (kind == ControllerKind::Duet) {
    profile.connection = profiles::Connection{profiles::Connection::Http{"127.0.0.1", profiles::Secret{}}};
  } else if (channel == Channel::WebSocket) {
    profile.connection = profiles::Connection{profiles::Connection::WebSocket{"127.0.0.1", 81}};
  } else {
    profile.connection = profiles::Connection{profiles::Connection::Tcp{"127.0.0.1", 23}};
  }
  return profile;
}

SoakJob make_soak_job(std::size_t moves, std::uint32_t seed) {
  SoakJob job;
  job.gcode.reserve(moves * 24 + 64);
  job.gcode += "G21 G91\nG1 F6000\n";
  job.lines = 2;
  std::uint32_t state = seed | 1u;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  virt::Vec3 at{};
  job.moves.reserve(moves);
  for (std::size_t i = 0; i < moves; ++i) {
    virt::Vec3 step{};
    for (int axis = 0; axis < 2; ++axis) {
      // 1/8 to 2 mm, toward the start once 8 mm away.
      const double size = static_cast<double>(1 + next() % 16) / 8;
      const bool down = at[axis] > 0 ? (at[axis] >= 8 || next() % 2 == 0) : (at[axis] > -8 && next() % 2 == 0);
      step[axis] = down ? -size : size;
    }
    at = at + step;
    job.moves.push_back(step);
    job.gcode += fmt::format("G1 X{:.3f} Y{:.3f}\n", step[0], step[1]);
    ++job.lines;
  }
  job.total = at;
  return job;
}

ServedController::ServedController(ControllerKind kind, double speed_factor,
                                   const std::function<void(virt::SimSetup&)>& build, Channel channel)
    : impl_(std::make_unique<Impl>(kind, speed_factor, build, channel)) {}
ServedController::~ServedController() = default;

bool ServedController::serving() const { return impl_->core && impl_->port != 0; }

std::string ServedController::address() const { return fmt::format("127.0.0.1:{}", impl_->port); }

void ServedController::start_recording() {
  std::lock_guard lock(impl_->mutex);
  impl_->read_trace();
  impl_->moves.clear();
  impl_->lost = false;
  impl_->lines_at_start = impl_->core->lines_executed;
  impl_->position_at_start = impl_->core->position;
}

std::size_t ServedController::moves_recorded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->moves.size();
}

ControllerRecord ServedController::record() const {
  std::lock_guard lock(impl_->mutex);
  impl_->read_trace();
  return ControllerRecord{impl_->moves, impl_->lost, impl_->core->lines_executed - impl_->lines_at_start,
                          impl_->core->position, impl_->core->position - impl_->position_at_start};
}

ControllerSnapshot ServedController::snapshot() const {
  std::lock_guard lock(impl_->mutex);
  const virt::CncSim& core = *impl_->core;
  ControllerSnapshot shot;
  shot.state = core.state;
  if (const auto* marlin = std::get_if<virt::MarlinSim>(&impl_->serial.board())) shot.halted = marlin->halted();
  if (const auto* smoothie = std::get_if<virt::SmoothieSim>(&impl_->serial.board())) {
    shot.halted = smoothie->alarm();
    // Its feed hold holds the planning, not the core: the board is held.
    if (smoothie->held()) shot.state = virt::CncState::Hold;
  }
  if (impl_->kind == ControllerKind::Duet) shot.halted = impl_->board.halted;
  shot.at_rest = impl_->at_rest();
  const bool core_still = virt::core_at_rest(core) || (core.state == virt::CncState::Hold && core.speed == 0);
  shot.still = shot.at_rest || shot.halted ||
               (core_still && (impl_->kind != ControllerKind::Duet || (impl_->board.job_path && impl_->board.paused)));
  shot.position = core.position;
  shot.work_position = core.work_position();
  shot.spindle = core.spindle_dir;
  shot.homed = core.homed;
  shot.physical = core.position + core.carriage_offset;
  shot.probe_position = core.probe_position;
  shot.probe_succeeded = core.probe_succeeded;
  // The board's flags outlive a file it cancels, until the next one starts.
  shot.file_paused = impl_->board.job_path && (impl_->board.paused || impl_->board.pausing);
  shot.lines_executed = core.lines_executed;
  shot.segments = core.trace.end_index();
  shot.spindle_rpm = core.spindle_speed();
  impl_->read_trace();
  shot.homing_moves = impl_->homing_moves;
  shot.switch_hits = impl_->switch_hits;
  shot.last_switch_hit = impl_->last_switch_hit;
  shot.served_at = impl_->served_at;
  shot.turned_away = impl_->turned_away.load();
  shot.clock_ms = impl_->clock_ms;
  shot.moved_at_ms = impl_->moved_at_ms;
  shot.longest_turn_gap = impl_->longest_turn_gap;
  shot.zone_entries = impl_->zone_entries;
  shot.last_zone_entry = impl_->last_zone_entry;
  shot.work_system = core.wcs;
  shot.work_systems = impl_->kind != ControllerKind::Marlin || core.setup.marlin.cnc_coordinate_systems;
  shot.last_cut_end = impl_->last_cut_end;
  shot.last_cut_offsets = impl_->last_cut_offsets;
  return shot;
}

void ServedController::watch_zones(std::vector<WatchedZone> zones) {
  std::lock_guard lock(impl_->mutex);
  impl_->zones = std::move(zones);
  // A zone the carriage stands in already counts once it comes in again.
  impl_->inside_zone.assign(impl_->zones.size(), true);
  impl_->watch_motion();
}

void ServedController::set_speed_factor(double speed_factor) {
  std::lock_guard lock(impl_->mutex);
  impl_->speed_factor = speed_factor;
}

void ServedController::mark_turns() {
  std::lock_guard lock(impl_->mutex);
  impl_->longest_turn_gap = {};
}

bool ServedController::drop_connection() {
  if (impl_->kind == ControllerKind::Duet || !impl_->client_served.load()) return false;
  impl_->dropping = true;
  return true;
}

bool ServedController::press_reset_button() {
  std::lock_guard lock(impl_->mutex);
  return impl_->serial.restart_halted_board(*impl_->core);
}

bool ServedController::restart_board() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->serial.restart_board(*impl_->core)) return false;
  impl_->absent_since = Clock::now();
  return true;
}

std::optional<std::uint64_t> resident_kib(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return std::nullopt;
}

// The hub's environment. A hub built with AddressSanitizer keeps freed
// memory aside for a while (its quarantine), which would hide from its
// resident size what it really holds; its first ASAN_OPTIONS, which is
// the one it reads, turns that off.
hub::testing::Environment hub_environment() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  return {"LANG=en_US.UTF-8", "COMPUTERNAME=atelier",
          fmt::format("ASAN_OPTIONS={}{}quarantine_size_mb=0", inherited ? inherited : "",
                      inherited && *inherited ? ":" : "")};
}

namespace {

bool is_text(const json& value, std::string_view text) { return value.is_string() && value.get<std::string>() == text; }


using Device = hub::testing::PairedDevice;
using hub::testing::object_of;

// Marlin reports positions to 2 decimals.
constexpr double kShownPrecision = 0.0051;

// Whether a status shows the machine at `position`.
bool shows_position(const json& status, const virt::Vec3& position) {
  if (!status.is_object() || !status.contains("machine")) return false;
  const json& shown = status.at("machine");
  if (!shown.is_array() || shown.size() != 3) return false;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!shown[axis].is_number() || std::abs(shown[axis].get<double>() - position[axis]) > kShownPrecision) {
      return false;
    }
  }
  return true;
}

// Devices polling status and view, each on a thread and from a loopback
// address of its own.
class Pollers {
 public:
  Pollers(const hub::testing::RunningHub& hub, int count, int period_ms) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &hub, i, period_ms] {
        Device device(hub, fmt::format("poll-{:02}", i));
        device.connect_from(fmt::format("127.0.0.{}", 2 + i));
        for (int turn = 0; !stopping_; ++turn) {
          const auto reply = device.send("GET", turn % 2 == 0 ? "/hub/v1/status" : "/hub/v1/view");
          // A whole object; what it says is the hub's own tests' concern.
          if (reply.status == 200 && reply.body.starts_with('{') && reply.body.ends_with('}')) {
            ++good_;
          } else if (bad_++ == 0) {
            std::lock_guard lock(mutex_);
            first_bad_ = fmt::format("{}\n{}", reply.head, reply.body.substr(0, 300));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
        }
      });
    }
  }
  ~Pollers() { stop(); }

  void stop() {
    stopping_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::uint64_t good() const { return good_; }
  std::uint64_t bad() const { return bad_; }
  std::string first_bad() const {
    std::lock_guard lock(mutex_);
    return first_bad_;
  }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> good_{0};
  std::atomic<std::uint64_t> bad_{0};
  mutable std::mutex mutex_;
  std::string first_bad_;
  std::vector<std::thread> threads_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The lines of every file under `folder`.
std::vector<std::string> lines_under(const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    std::istringstream text(read_file(entry.path()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  return lines;
}

std::string first_file_under(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file()) return read_file(entry.path());
  }
  return {};
}

}  // namespace

SoakOutcome run_soak(const SoakSettings& settings) {
  SoakOutcome outcome;
  const auto fail = [&outcome](std::string text) {
    outcome.failure = std::move(text);
    return std::move(outcome);
  };
  outcome.job = make_soak_job(settings.moves, 32);

  ServedController controller(settings.kind, settings.speed_factor, {}, settings.channel);
  if (!controller.serving()) return fail("the simulated controller could not be served");
  const hub::testing::TempFolder folder;
  folder.write("machine.json", codec::machine_file_text(soak_profile(settings.kind, settings.channel)));
  hub::testing::RunningHub hub(
      {"--reseau", controller.address(), "--profil", (folder.path() / "machine.json").string()}, hub_environment());
  if (!hub.started()) return fail("the hub did not start");
  const int pid = hub.pid();

  const Device owner(hub, "owner");
  json status =
      owner.status_until([](json& s) { return is_text(s["link"], "connected") && s["state"].is_string(); }, 20s);
  if (!is_text(status["link"], "connected")) return fail("not connected: " + status.dump());
  if (!is_text(status["state"], "idle")) {
    (void)owner.call("unlock");
    status = owner.status_until([](json& s) { return is_text(s["state"], "idle"); }, 10s);
    if (!is_text(status["state"], "idle")) return fail("not idle: " + status.dump());
  }
  controller.start_recording();

  const auto queued =
      owner.send("POST", "/hub/v1/jobs", json{{"file", "soak.nc"}, {"gcode", outcome.job.gcode}}.dump());
  if (queued.status != 202) return fail("job refused: " + queued.body);
  const json id = object_of(queued.body)["id"];

  Pollers pollers(hub, settings.pollers, settings.poll_period_ms);
  // The machine may still be answering the hub's first questions: the
  // start is refused until then, and asked again.
  const auto start = [&] {
    const json number = object_of(owner.call("ask", {{"action", "start_job"}}).body)["result"]["id"];
    return owner.send("POST", fmt::format("/hub/v1/jobs/{}/start", id.dump()), json{{"confirmation", number}}.dump());
  };
  auto started_at = Clock::now();
  auto started = start();
  for (const auto unread_until = started_at + 10s;
       started.status == 409 && started.body.find("settings not read yet") != std::string::npos &&
       Clock::now() < unread_until;) {
    std::this_thread::sleep_for(50ms);
    started_at = Clock::now();
    started = start();
  }
  if (started.status != 200) return fail("job not started: " + started.body);

  // The job ends when the queue no longer shows it running.
  const auto limit = started_at + std::chrono::seconds(settings.timeout_s);
  bool ended = false;
  while (!ended && Clock::now() < limit) {
    const double progress = static_cast<double>(controller.moves_recorded()) / static_cast<double>(settings.moves);
    if (const auto rss = pid > 0 ? resident_kib(pid) : std::nullopt) outcome.memory.push_back({progress, *rss});
    std::this_thread::sleep_for(100ms);
    json queue = owner.get("/hub/v1/jobs")["jobs"];
    ended = queue.is_array() && !queue.empty() && !is_text(queue[0]["state"], "running") &&
            !is_text(queue[0]["state"], "queued");
  }
  outcome.job_seconds = std::chrono::duration<double>(Clock::now() - started_at).count();
  pollers.stop();
  outcome.polls = pollers.good();
  outcome.bad_polls = pollers.bad();
  outcome.first_bad_poll = pollers.first_bad();
  outcome.controller = controller.record();
  // The hub shows where the machine stopped by its next status reports.
  const virt::Vec3 stopped_at = outcome.controller.position;
  outcome.final_status =
      owner.status_until([&](json& status) { return shows_position(status, stopped_at); }, 3s).dump();
  if (!ended) return fail(fmt::format("the job did not end within {} s", settings.timeout_s));

  // The journal and the counters are written as the job ends; the counter
  // file may follow the journal's end line by a turn of the session.
  const auto written_by = Clock::now() + 5s;
  do {
    outcome.journal_lines = lines_under(hub.data() / "journal");
    outcome.counter_text = first_file_under(hub.data() / "Compteurs");
    if (outcome.journal_lines.size() >= 2 && !outcome.counter_text.empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < written_by);
  return outcome;
}

namespace {

// The first place where the executed moves differ from the job's.
std::optional<std::string> first_difference(const std::vector<virt::Vec3>& executed,
                                            const std::vector<virt::Vec3>& planned) {
  const std::size_t common = std::min(executed.size(), planned.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (executed[i] != planned[i]) {
      return fmt::format("move {} executed as ({}, {}, {}), planned as ({}, {}, {})", i, executed[i][0], executed[i][1],
                         executed[i][2], planned[i][0], planned[i][1], planned[i][2]);
    }
  }
  if (executed.size() != planned.size()) {
    return fmt::format("{} moves executed, {} planned", executed.size(), planned.size());
  }
  return std::nullopt;
}

void judge_journal(const SoakOutcome& outcome, std::vector<std::string>& problems) {
  if (outcome.journal_lines.size() != 2) {
    problems.push_back(fmt::format("journal of {} lines, not 2: {}", outcome.journal_lines.size(),
                                   fmt::join(outcome.journal_lines, "\n")));
    return;
  }
  json start = object_of(outcome.journal_lines[0]);
  json end = object_of(outcome.journal_lines[1]);
  const json lines = outcome.job.lines;
  if (!is_text(start["event"], "start") || !is_text(start["file"], "soak.nc") || start["lines"] != lines) {
    problems.push_back("journal start line: " + outcome.journal_lines[0]);
  }
  if (!is_text(end["event"], "end") || end["job"] != start["job"] || end["lines"] != lines ||
      end["lines_done"] != lines) {
    problems.push_back("journal end line: " + outcome.journal_lines[1]);
  }
}

void judge_counter(const SoakOutcome& outcome, std::vector<std::string>& problems) {
  const json counter = object_of(outcome.counter_text);
  const double machine_s = counter.value("machine_s", -1.0);
  const double spindle_s = counter.value("spindle_s", -1.0);
  if (machine_s <= 0 || machine_s > outcome.job_seconds + 1 || spindle_s != 0) {
    problems.push_back(fmt::format("counter after a job of {:.1f} s: {}", outcome.job_seconds, outcome.counter_text));
  }
}

void judge_memory(const SoakOutcome& outcome, std::uint64_t slack_kib, std::vector<std::string>& problems) {
  const auto warm = std::find_if(outcome.memory.begin(), outcome.memory.end(),
                                 [](const MemorySample& s) { return s.progress >= 0.25; });
  if (warm == outcome.memory.end()) {
    problems.push_back("the hub's memory was not sampled once a quarter of the job was done");
    return;
  }
  std::uint64_t highest = warm->rss_kib;
  for (auto s = warm; s != outcome.memory.end(); ++s) highest = std::max(highest, s->rss_kib);
  if (highest - warm->rss_kib > slack_kib) {
    std::vector<std::string> samples;
    for (const MemorySample& s : outcome.memory)
      samples.push_back(fmt::format("{:.0f} %: {}", s.progress * 100, s.rss_kib));
    problems.push_back(fmt::format("resident memory grew from {} KiB to {} KiB while the job ran ({})", warm->rss_kib,
                                   highest, fmt::join(samples, ", ")));
  }
}

}  // namespace

std::vector<std::string> soak_problems(const SoakOutcome& outcome, std::uint64_t memory_slack_kib) {
  std::vector<std::string> problems;
  const ControllerRecord& done = outcome.controller;
  if (done.lost) problems.push_back("the controller's trace wrapped before it was read");
  if (auto difference = first_difference(done.moves, outcome.job.moves)) problems.push_back(*difference);
  if (done.travelled != outcome.job.total) {
    problems.push_back(fmt::format("travelled ({}, {}, {}), planned ({}, {}, {})", done.travelled[0], done.travelled[1],
                                   done.travelled[2], outcome.job.total[0], outcome.job.total[1],
                                   outcome.job.total[2]));
  }
  json status = object_of(outcome.final_status);
  if (!shows_position(status, done.position)) {
    problems.push_back(fmt::format("the hub shows the machine at {}, the controller stands at ({}, {}, {})",
                                   status["machine"].dump(), done.position[0], done.position[1], done.position[2]));
  }
  if (outcome.polls == 0) problems.push_back("no poll was answered");
  if (outcome.bad_polls != 0) {
    problems.push_back(fmt::format("{} polls failed, the first: {}", outcome.bad_polls, outcome.first_bad_poll));
  }
  judge_journal(outcome, problems);
  judge_counter(outcome, problems);
  judge_memory(outcome, memory_slack_kib, problems);
  return problems;
}

}  // namespace vemro::soak
