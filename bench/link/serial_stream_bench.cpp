// Job lines per second through the link over a serial port: the link
// opens one side of a pseudo-terminal as the hub opens a named port, and a
// fake GRBL controller on the other side answers every line with "ok" at
// once, so that the link, not the controller, is the limit. Each iteration
// streams a whole job, from its start to its last acknowledgement.

#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_job.hpp"
#include "link/link.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/wire_peer.hpp"

namespace {

using namespace vemro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kJobLines = 50'000;

// Polls until the link shows `done`, at most `timeout`.
template <class Done>
bool wait_until(link::Link& link, Done done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done(link.status())) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

void BM_JobLinesOverPty(benchmark::State& state) {
  testing::PseudoTerminal pty;
  if (!pty.ok()) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  const auto controller = testing::WirePeer::on_pty(pty, link::instant_grbl());
  // The controller greets as a board does when its port opens.
  controller->send("\r\nGrbl 1.1h ['$' for help]\r\n");
  const auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  auto connected = link::Link::connect(profile, {link::ConnectChoice::NamedPort{pty.path()}}, std::nullopt);
  if (!connected) {
    state.SkipWithError(connected.error().c_str());
    return;
  }
  link::Link& link = **connected;
  if (!wait_until(
          link, [](const link::LinkStatus& s) { return s.link == link::LinkState::Connected; }, 5s)) {
    state.SkipWithError("the controller was not heard");
    return;
  }
  const std::string gcode = bench::job_text(kJobLines);

  for (auto _ : state) {
    if (!bench::start_job(link, gcode)) {
      state.SkipWithError("the job did not start");
      break;
    }
    if (!wait_until(
            link, [](const link::LinkStatus& s) { return s.job_file.has_value(); }, 5s) ||
        !wait_until(
            link, [](const link::LinkStatus& s) { return !s.job_file; }, 60s)) {
      state.SkipWithError("the job did not end");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kJobLines);
}

BENCHMARK(BM_JobLinesOverPty)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
