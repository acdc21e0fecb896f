#include "station/probe_runs.hpp"

#include "link/link.hpp"
#include "protocol/link_records.hpp"
#include "station/station.hpp"

namespace vemro::station {

std::uint64_t stop_count(link::Link& link) { return vue::records_of(link).stops_asked.load(); }

std::optional<std::string> make_call(const probe::LinkRequest& request, link::Link& link) {
  // The line is copied before the call: the run's view of it ends there.
  auto sent = request.kind == probe::LinkRequest::Kind::SendLine ? link.send_line(std::string(request.line))
                                                                 : link.request_parameters();
  if (sent) return std::nullopt;
  return std::move(sent.error()).into_text();
}

namespace {

// A run-all touch-block run starts its next step once the machine is idle.
void advance(probe::ProbeSession& run, link::Link& link) {
  if (run.wants_next_step()) {
    auto state = link.machine_state();
    run.continue_all(state ? std::expected<machine::GrblState, std::string>(*state)
                           : std::unexpected(std::move(state.error()).into_text()),
                     stop_count(link));
  }
  pump(run, link);
}

}  // namespace

void Station::advance_runs(link::Link& link) {
  if (probe_) advance(*probe_, link);
  if (grid_) pump(*grid_, link);
  if (position_) {
    advance(position_->session(), link);
    position_->finish();
  }
}

}  // namespace vemro::station
