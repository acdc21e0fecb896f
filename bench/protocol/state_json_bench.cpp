// The state JSON of a machine in the middle of a job: positions, job
// progress, keep-out zones, a tool table, and the console lines and events
// of one 50 ms turn, or a console whose whole ring of 2000 lines came at
// once. Reports states per second; the hub builds one every 50 ms, and
// needs at least 20,000 a second.

#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "protocol/state_json.hpp"
#include "protocol/state_view.hpp"

namespace {

using namespace vemro;

vue::LinkStatus job_status(std::size_t console_lines) {
  std::mt19937_64 random(22);
  vue::LinkStatus status;
  status.link = vue::LinkState::Connected;
  status.target = "/dev/ttyUSB0";
  status.machine_position = machine::Axes{-152.25, -80.5, -3.125};
  status.work_position = machine::Axes{47.75, 19.5, -1.5};
  status.travel = machine::Axes{300, 180, 45};
  status.grbl_state = {machine::GrblState::Run, 0};
  status.feed = 1200;
  status.spindle_speed = 18000;
  status.spindle = 1;
  status.overrides = machine::Overrides{100, 100, 100};
  status.version = "1.1h.20190825";
  status.homed = true;
  status.vacuum = 1;
  status.axis_homing = 2;
  status.job_file = "plaque-alu.nc";
  status.acked = 48211;
  status.total = 120000;
  status.elapsed_s = 1834.512;
  status.line = 48203;
  status.tool = 3;
  status.tool_table = {{1, -12.5}, {2, -18.25}, {3, -9.75}};
  status.keep_out.enabled = 2;
  status.keep_out.offset_known = true;
  status.keep_out.reference_z = -20;
  status.keep_out.off = {"vice"};
  for (std::size_t i = 0; i < console_lines; ++i) {
    const bool sent = i % 2 == 0;
    std::string text =
        sent ? "G1 X" + std::to_string(random() % 300) + ".125 Y" + std::to_string(random() % 180) + ".5 Z-1.5 F1200"
             : "ok";
    status.console.push_back({std::move(text), sent ? machine::kNoticeSent : machine::kNoticeReceived});
  }
  status.events.push_back(vue::link_event::Machine{machine::event::ControllerMessage{"Pgm End"}});
  return status;
}

// The state's compact text, console rows written straight into it, from a
// status copy into the text buffer that the refreshing loop keeps. The
// copy is made outside the timing (the link makes it); the view and the
// copy's lines are dropped inside.
void state_text(benchmark::State& state) {
  const vue::LinkStatus status = job_status(static_cast<std::size_t>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    vue::LinkStatus copy = status;
    state.ResumeTiming();
    text.clear();
    vue::state_view(std::move(copy), {}).write_compact(text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The same text through a value tree of the whole state, rows included.
void state_tree_text(benchmark::State& state) {
  const vue::LinkStatus status = job_status(static_cast<std::size_t>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    text.clear();
    json::write_compact(text, vue::state_json(status, {}));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// A turn's console lines (20 while streaming), and a full console ring.
BENCHMARK(state_text)->Arg(20)->Arg(2000);
BENCHMARK(state_tree_text)->Arg(20)->Arg(2000);

}  // namespace
