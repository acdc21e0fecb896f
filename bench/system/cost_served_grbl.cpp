/*
 * Runs a simulated GRBL controller behind a loopback socket on a background thread, which feeds it
 * the bytes received and writes back its output. The same thread records when reset bytes arrive,
 * and a caller blocked in reset_since is woken through the condition variable. The machine
 * outlives a connection, so its state carries over to the next one.
 */
#include "cost_served_grbl.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "profiles/device_profile.hpp"

namespace vemro::system_bench {

namespace {

constexpr std::uint32_t kReadWaitMs = 1;
constexpr std::uint32_t kAcceptWaitMs = 20;

}  // namespace

std::unique_ptr<ServedGrbl> ServedGrbl::start(double speed_factor) {
  // The hub's own machine when it has no machine file.
  auto machine = virt::VirtualMachine::from_profile(profiles::DeviceProfile::builtin_3018());
  auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback_v4(0));
  if (!machine || !listener) return nullptr;
  std::unique_ptr<ServedGrbl> served(new ServedGrbl(std::move(*machine), std::move(*listener), speed_factor));
  // The raw pointer stays valid when the unique_ptr is handed to the caller, since the object
  // itself does not move.
  served->thread_ = std::thread([raw = served.get()] { raw->serve(); });
  return served;
}

ServedGrbl::ServedGrbl(std::shared_ptr<virt::VirtualMachine> machine, platform::TcpListener listener,
                       double speed_factor)
    : machine_(std::move(machine)), listener_(std::move(listener)), speed_factor_(speed_factor) {}

ServedGrbl::~ServedGrbl() {
  // Set before the join, because both loops run until they see it. The join must finish before the
  // members go, as the thread uses them.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ServedGrbl::address() const {
  const auto local = listener_.local_address();
  return local ? local->to_string() : std::string();
}

std::optional<ServedGrbl::Clock::time_point> ServedGrbl::reset_since(Clock::time_point since,
                                                                     std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<Clock::time_point> found;
  // The predicate is tested before any waiting, so a reset that came before this call is found at
  // once.
  reset_arrived_.wait_for(lock, wait, [&] {
    const auto at = std::find_if(resets_.begin(), resets_.end(), [&](auto time) { return time >= since; });
    if (at != resets_.end()) found = *at;
    return found.has_value();
  });
  return found;
}

void ServedGrbl::serve() {
  while (!stopping_) {
    auto accepted = listener_.accept(kAcceptWaitMs);
    if (!accepted) continue;
    // A controller on a network bridge greets each new connection.
    machine_->link_opened();
    serve_connection(accepted->stream);
  }
}

void ServedGrbl::serve_connection(platform::TcpStream& stream) {
  stream.set_read_timeout(kReadWaitMs);
  (void)stream.set_nodelay(true);
  auto last_advance = Clock::now();
  std::uint8_t buffer[4096];
  while (!stopping_) {
    const auto got = stream.read(buffer);
    if (got && *got == 0) return;
    // A timeout falls through, so simulated time also passes while the hub is silent.
    if (!got && got.error().kind != platform::IoKind::TimedOut && got.error().kind != platform::IoKind::WouldBlock) {
      return;
    }
    if (got) {
      const std::string_view bytes(reinterpret_cast<const char*>(buffer), *got);
      if (bytes.find('\x18') != std::string_view::npos) {
        // Taken before the lock, so that waiting for the mutex does not count as latency.
        const auto arrived = Clock::now();
        {
          std::lock_guard lock(mutex_);
          resets_.push_back(arrived);
        }
        reset_arrived_.notify_all();
      }
      machine_->input(bytes);
    }
    const auto now = Clock::now();
    const double elapsed_ms = std::chrono::duration<double, std::milli>(now - last_advance).count();
    last_advance = now;
    // At factor 1000, 2 ms of real time become 2000 simulated ms.
    const double simulated_ms =
        speed_factor_ > 0 ? elapsed_ms * speed_factor_ : std::numeric_limits<double>::infinity();
    const std::string output = machine_->advance(simulated_ms);
    if (!output.empty() && !stream.write_all(output)) return;
  }
}

}  // namespace vemro::system_bench
