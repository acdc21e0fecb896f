#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "link/link_error.hpp"
#include "probe/probe_session.hpp"
#include "probe/run_events.hpp"

namespace vemro::link {
class Link;
}

// How the station makes the calls its probing runs ask for.
namespace vemro::station {

// The link's count of emergency stops, which a run notes when it starts.
std::uint64_t stop_count(link::Link& link);

// Where the machine stands, as the probing runs read it; the text of the
// link's failure to tell.
std::expected<probing::PositionSnapshot, std::string> read_position(link::Link& link);

// Makes every call the run asks for, in order, until it asks for nothing
// more; a refused call is told to the run with the link's text.
template <class Run>
void pump(Run& run, link::Link& link);

// The refusal of the run's next step when its lines, from where the machine
// stands, would take a homed machine beyond its travel (or the link's
// failure to tell); none when they stay within.
std::optional<std::string> step_travel_refusal(const probe::ProbeSession& run, link::Link& link);

// The text of a check of lines on the link: the refusal it found, or the
// link's failure to tell; none when the lines may go.
std::optional<std::string> refusal_text(std::expected<std::optional<std::string>, link::LinkError> checked);

// One call; its refusal's text, or none.
std::optional<std::string> make_call(const probe::LinkRequest& request, link::Link& link);

template <class Run>
void pump(Run& run, link::Link& link) {
  // Bounded: a run asks for a few lines a step.
  for (int calls = 0; calls < 1000; ++calls) {
    auto request = run.next(stop_count(link));
    if (!request) return;
    if (auto refused = make_call(*request, link)) {
      run.refused(*refused);
    } else {
      run.sent();
    }
  }
}

}  // namespace vemro::station
