// What peers that hold their connections cost the running hub program:
// the growth of its resident memory while 300 of them ask for a 5 MB
// front-end file and never read it, and while 2,000 paired ones announce
// a job body of 1 MB and send 3 bytes of it; and the time its STOP takes
// meanwhile. The counters: resident MiB before, at the end of the hold,
// and after the peers closed; the worst STOP in milliseconds.
//
// Then three crowds, each with paired STOPs from another address every
// 0.5 s on fresh connections (the worst, and how many took over 1.5 s):
// 16,000 connections from two addresses whose whole 64 KB heads (four
// fields of 16,000 bytes that the hub keeps) announce a body that never
// comes, held 18 s, with the resident memory at its peak and 10 s after
// they closed; two crowds that each hold 3,000 heads of 65,000 bytes that
// never end, from 30 addresses, opening new ones as fast as the hub takes
// them for 25 s; and one paired address that asks 6,000 times for the
// whole view (over 300 KB) without reading it, while another device's
// pause and status are timed, then closes: how long the hub stays busy.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cost_device.hpp"
#include "cost_process_usage.hpp"
#include "hub/raw_client.hpp"
#include "smoke.hpp"

namespace vemro::system_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto kHold = vemro::bench::sized<std::chrono::milliseconds>(12s, 500ms);
const int kFileReaders = vemro::bench::sized(300, 10);
const int kStalledBodies = vemro::bench::sized(2'000, 20);
const std::size_t kFileBytes = vemro::bench::sized<std::size_t>(5'400'000, 200'000);

// Many clients need as many descriptors.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Opens the peers' connections (`count` of them, from as many loopback
// addresses as a crowd would use), each sending `request`, holds them for
// the hold while paired STOPs come from another address, then closes
// them. The resident memory before, at the end of the hold and after.
void measure(benchmark::State& state, const hub::testing::RunningHub& hub, int count, const std::string& request) {
  raise_descriptor_limit();
  const Device device(hub, "bench-stop");
  const std::string stop = hub::testing::request_text("POST", "/hub/v1/stop", {{"Authorization", hub.bearer()}});
  double before = 0;
  double held = 0;
  double after = 0;
  double worst_stop_ms = 0;
  for (auto _ : state) {
    const auto start = process_usage(hub.pid());
    if (!start) return state.SkipWithError("the hub's memory could not be read");
    before = start->resident_mib;
    {
      std::vector<std::unique_ptr<hub::testing::Client>> peers;
      for (int i = 0; i < count; ++i) {
        const std::string from = "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
        peers.push_back(std::make_unique<hub::testing::Client>(hub.port(), from.c_str()));
        peers.back()->send(request);
      }
      for (const auto end = Clock::now() + kHold; Clock::now() < end;) {
        const auto asked = Clock::now();
        const auto answer = hub::testing::round_trip(hub.port(), stop, "127.0.0.2");
        if (answer.status == 0) return state.SkipWithError("a STOP was closed unanswered");
        worst_stop_ms = std::max(worst_stop_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        std::this_thread::sleep_for(250ms);
      }
      const auto end = process_usage(hub.pid());
      if (!end) return state.SkipWithError("the hub's memory could not be read");
      held = end->resident_mib;
    }
    std::this_thread::sleep_for(1s);
    const auto last = process_usage(hub.pid());
    if (!last) return state.SkipWithError("the hub's memory could not be read");
    after = last->resident_mib;
  }
  state.counters["peers"] = count;
  state.counters["resident_before_MiB"] = before;
  state.counters["resident_held_MiB"] = held;
  state.counters["resident_after_MiB"] = after;
  state.counters["growth_MiB"] = held - before;
  state.counters["worst_stop_ms"] = worst_stop_ms;
}

void BM_UnreadFrontEndFile(benchmark::State& state) {
  hub::testing::TempFolder studio;
  studio.write("index.html", "<p>studio</p>");
  studio.write("big.bin", std::string(kFileBytes, 'b'));
  hub::testing::RunningHub hub({"--studio", studio.path().string()}, kHubEnvironment);
  if (!hub.started()) return state.SkipWithError("the hub did not start");
  measure(state, hub, kFileReaders, hub::testing::request_text("GET", "/big.bin"));
}

void BM_StalledJobBodies(benchmark::State& state) {
  hub::testing::RunningHub hub({}, kHubEnvironment);
  if (!hub.started()) return state.SkipWithError("the hub did not start");
  const std::string head = "POST /hub/v1/jobs HTTP/1.1\r\nAuthorization: " + hub.bearer() +
                           "\r\nContent-Length: 1000000\r\n\r\n{\"g";
  measure(state, hub, kStalledBodies, head);
}

using Millis = std::chrono::duration<double, std::milli>;

// Paired STOPs from their own address every 0.5 s, each on a fresh
// connection, while it lives; the answers' times.
class StopProbe {
 public:
  explicit StopProbe(const hub::testing::RunningHub& hub)
      : stop_(hub::testing::request_text("POST", "/hub/v1/stop", {{"Authorization", hub.bearer()}})),
        thread_([this, port = hub.port()] {
          while (on_.load()) {
            const auto asked = Clock::now();
            hub::testing::Client client(port, "127.0.0.2");
            const double connect_ms = Millis(Clock::now() - asked).count();
            const auto answer =
                client.send(stop_) ? hub::testing::parse_reply(client.read_all()) : hub::testing::Reply{};
            const double ms = Millis(Clock::now() - asked).count();
            {
              std::lock_guard lock(mutex_);
              ++count_;
              worst_ms_ = std::max(worst_ms_, ms);
              worst_connect_ms_ = std::max(worst_connect_ms_, connect_ms);
              if (ms > 1500 || answer.status == 0) ++late_;
            }
            std::this_thread::sleep_until(asked + 500ms);
          }
        }) {}
  ~StopProbe() { end(); }

  void end() {
    on_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  void count(benchmark::State& state) {
    end();
    state.counters["stops"] = count_;
    state.counters["stops_over_1500ms"] = late_;
    state.counters["worst_stop_ms"] = worst_ms_;
    state.counters["worst_stop_connect_ms"] = worst_connect_ms_;
  }

 private:
  const std::string stop_;
  std::atomic<bool> on_{true};
  std::mutex mutex_;
  int count_ = 0;
  int late_ = 0;  // over 1.5 s, or unanswered
  double worst_ms_ = 0;
  double worst_connect_ms_ = 0;  // of those times, the connection's own
  std::thread thread_;
};

// The resident memory in MiB; 0 when it cannot be read.
double resident_mib(const hub::testing::RunningHub& hub) {
  const auto usage = process_usage(hub.pid());
  return usage ? usage->resident_mib : 0;
}

// A head of `size` bytes: the request line, the fields, and no end.
std::string endless_head(std::size_t size) {
  std::string head = "GET /x HTTP/1.1\r\n";
  while (head.size() + 1000 < size) head += "X-Pad: " + std::string(991, 'p') + "\r\n";
  return head + "X-Last: " + std::string(size - head.size() - 10, 'l') + "\r\n";
}

void BM_KeptHeadsAwaitingBodies(benchmark::State& state) {
  raise_descriptor_limit();
  hub::testing::RunningHub hub({"--virtuelle"}, kHubEnvironment);
  if (!hub.started()) return state.SkipWithError("the hub did not start");
  const int count = vemro::bench::sized(16'000, 200);
  const auto hold = vemro::bench::sized<std::chrono::milliseconds>(18s, 1s);
  const auto settle = vemro::bench::sized<std::chrono::milliseconds>(10s, 1s);
  const std::string field(16'000, 'f');
  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 8000\r\nAuthorization: " + field +
                           "\r\nX-Vemro-Client: " + field + "\r\nX-Vemro-Device: " + field +
                           "\r\nX-Vemro-Lang: " + field + "\r\n\r\n";
  double idle = 0, peak = 0, after = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(1s);
    idle = resident_mib(hub);
    reset_peak(hub.pid());
    {
      StopProbe stops(hub);
      std::vector<std::unique_ptr<hub::testing::Client>> peers;
      std::vector<std::size_t> sent;
      const auto end = Clock::now() + hold;
      for (int i = 0; i < count && Clock::now() < end; ++i) {
        peers.push_back(std::make_unique<hub::testing::Client>(hub.port(), i % 2 == 0 ? "127.0.20.1" : "127.0.20.2"));
        sent.push_back(peers.back()->send_some(head, 0).value_or(head.size()));
      }
      // Each whole head is sent as fast as the hub takes it.
      while (Clock::now() < end) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
          if (sent[i] < head.size()) sent[i] += peers[i]->send_some(head.substr(sent[i]), 0).value_or(head.size());
        }
        peak = std::max(peak, resident_mib(hub));
        std::this_thread::sleep_for(20ms);
      }
      stops.count(state);
    }
    if (const auto usage = process_usage(hub.pid())) peak = std::max(peak, usage->peak_mib);
    std::this_thread::sleep_for(settle);
    after = resident_mib(hub);
  }
  state.counters["peers"] = count;
  state.counters["resident_idle_MiB"] = idle;
  state.counters["peak_growth_MiB"] = peak - idle;
  state.counters["growth_10s_after_MiB"] = after - idle;
}

void BM_StreamedLongHeads(benchmark::State& state) {
  raise_descriptor_limit();
  hub::testing::RunningHub hub({"--virtuelle"}, kHubEnvironment);
  if (!hub.started()) return state.SkipWithError("the hub did not start");
  const std::size_t held = vemro::bench::sized<std::size_t>(3'000, 50);
  const auto hold = vemro::bench::sized<std::chrono::milliseconds>(25s, 1s);
  const std::string head = endless_head(65'000);
  std::atomic<long> opened{0};
  for (auto _ : state) {
    StopProbe stops(hub);
    std::atomic<bool> on{true};
    std::vector<std::thread> crowds;
    for (int crowd = 0; crowd < 2; ++crowd) {
      crowds.emplace_back([&, crowd] {
        std::vector<std::unique_ptr<hub::testing::Client>> ring(held);
        for (std::size_t i = 0; on.load(); i = (i + 1) % ring.size()) {
          const std::string from = "127.0.40." + std::to_string(1 + (i + crowd * 15) % 30);
          ring[i] = std::make_unique<hub::testing::Client>(hub.port(), from.c_str());
          (void)ring[i]->send_some(head, 0);
          opened.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(hold);
    stops.count(state);
    on.store(false);
    for (auto& crowd : crowds) crowd.join();
  }
  state.counters["opened"] = static_cast<double>(opened.load());
}

void BM_UnreadViews(benchmark::State& state) {
  raise_descriptor_limit();
  hub::testing::RunningHub hub({"--virtuelle"}, kHubEnvironment);
  if (!hub.started()) return state.SkipWithError("the hub did not start");
  const int count = vemro::bench::sized(6'000, 100);
  hub::testing::PairedDevice filler(hub, "bench-filler");
  // Long console lines, until the whole view passes 650 KB.
  const std::size_t fill = vemro::bench::sized<std::size_t>(650'000, 5'000);
  const std::string comment = "(" + std::string(240, 'c') + ")";
  std::size_t view_bytes = filler.send("GET", "/hub/v1/view?since=0").body.size();
  for (int i = 0; i < 4'000 && view_bytes < fill; ++i) {
    (void)filler.call("command", {{"line", comment}});
    if (i % 100 == 99) view_bytes = filler.send("GET", "/hub/v1/view?since=0").body.size();
  }
  if (view_bytes < fill) return state.SkipWithError("the view stayed short");
  hub::testing::PairedDevice other(hub, "bench-other");
  other.connect_from("127.0.0.3");
  const std::string view =
      hub::testing::request_text("GET", "/hub/v1/view?since=0", {{"Authorization", hub.bearer()}});
  double worst_pause = 0, worst_status = 0, busy_after = 0, peak = 0;
  int unanswered = 0;
  const double idle = resident_mib(hub);
  for (auto _ : state) {
    std::atomic<bool> on{true};
    std::thread timing([&] {
      while (on.load()) {
        auto asked = Clock::now();
        unanswered += other.call("pause").status == 0 ? 1 : 0;
        worst_pause = std::max(worst_pause, Millis(Clock::now() - asked).count());
        asked = Clock::now();
        unanswered += other.send("GET", "/hub/v1/status").status == 0 ? 1 : 0;
        worst_status = std::max(worst_status, Millis(Clock::now() - asked).count());
        peak = std::max(peak, resident_mib(hub));
        std::this_thread::sleep_until(asked + 100ms);
      }
    });
    {
      std::vector<std::unique_ptr<hub::testing::Client>> unread;
      for (int i = 0; i < count; ++i) {
        unread.push_back(std::make_unique<hub::testing::Client>(hub.port(), "127.0.50.1"));
        (void)unread.back()->send_some(view, 0);
      }
      std::this_thread::sleep_for(vemro::bench::sized<std::chrono::milliseconds>(5s, 500ms));
    }
    // Closed: the hub's threads are busy until what it still does for
    // those peers is over.
    const auto closed = Clock::now();
    auto last = process_usage(hub.pid());
    for (int quiet = 0; quiet < 4 && Clock::now() - closed < 60s;) {
      std::this_thread::sleep_for(250ms);
      const auto now = process_usage(hub.pid());
      if (!last || !now) break;
      const bool busy = now->cpu_seconds - last->cpu_seconds > 0.05;  // a fifth of a core
      if (busy) busy_after = Millis(Clock::now() - closed).count() / 1000;
      quiet = busy ? 0 : quiet + 1;
      last = now;
    }
    std::this_thread::sleep_for(vemro::bench::sized<std::chrono::milliseconds>(3s, 200ms));
    on.store(false);
    timing.join();
  }
  state.counters["view_KB"] = static_cast<double>(view_bytes) / 1000;
  state.counters["worst_pause_ms"] = worst_pause;
  state.counters["worst_status_ms"] = worst_status;
  state.counters["unanswered"] = unanswered;
  state.counters["busy_after_close_s"] = busy_after;
  state.counters["peak_growth_MiB"] = peak - idle;
}

BENCHMARK(BM_UnreadFrontEndFile)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StalledJobBodies)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_KeptHeadsAwaitingBodies)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StreamedLongHeads)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_UnreadViews)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vemro::system_bench
