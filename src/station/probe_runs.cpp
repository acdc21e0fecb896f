#include "station/probe_runs.hpp"

#include "link/link.hpp"
#include "protocol/link_records.hpp"
#include "station/station.hpp"

namespace vemro::station {

std::uint64_t stop_count(link::Link& link) { return vue::records_of(link).stops_asked.load(); }

std::expected<probing::PositionSnapshot, std::string> read_position(link::Link& link) {
  auto snapshot = link.position_snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()).into_text());
  return probing::PositionSnapshot{snapshot->machine_position, snapshot->spindle_speed, snapshot->state,
                                   snapshot->ready};
}

std::optional<std::string> make_call(const probe::LinkRequest& request, link::Link& link) {
  // The line is copied before the call: the run's view of it ends there.
  auto sent = request.kind == probe::LinkRequest::Kind::SendLine ? link.send_run_line(std::string(request.line))
                                                                 : link.request_parameters();
  if (sent) return std::nullopt;
  return std::move(sent.error()).into_text();
}

std::optional<std::string> refusal_text(std::expected<std::optional<std::string>, link::LinkError> checked) {
  if (!checked) return std::move(checked.error()).into_text();
  return std::move(*checked);
}

std::optional<std::string> step_travel_refusal(const probe::ProbeSession& run, link::Link& link) {
  const auto lines = run.next_step_lines();
  if (lines.empty()) return std::nullopt;
  return refusal_text(link.travel_refusal({lines.begin(), lines.end()}));
}

namespace {

// A run of every step starts its next step once the machine is settled
// where the last one left it, and only when the step keeps the machine
// within its travel from there.
void advance(probe::ProbeSession& run, bool waited, link::Link& link) {
  if (waited && run.wants_next_step()) {
    auto machine = read_position(link);
    if (machine && machine->ready) {
      if (auto refusal = step_travel_refusal(run, link)) machine = std::unexpected(std::move(*refusal));
    }
    run.continue_all(machine, stop_count(link));
  }
  pump(run, link);
}

}  // namespace

Station::WaitingRuns Station::waiting_runs() const {
  return {probe_ && probe_->wants_next_step(), position_ && position_->session().wants_next_step()};
}

void Station::advance_runs(link::Link& link, WaitingRuns waiting) {
  if (probe_) advance(*probe_, waiting.probe, link);
  if (grid_) pump(*grid_, link);
  if (position_) {
    advance(position_->session(), waiting.position, link);
    position_->finish();
  }
}

}  // namespace vemro::station
