#pragma once

#include <string_view>
#include <vector>

#include "checks/cleared_material.hpp"
#include "checks/job_check_request.hpp"
#include "checks/machine_snapshot.hpp"
#include "checks/preflight_report.hpp"

// The dry run of a job: the G-code goes once through a simulated GRBL 1.1
// controller, nothing is sent. Lines the controller would reject, cuts
// without feed, impossible arcs, cutting with the spindle stopped, rapids
// through uncut stock, stops below the safe height, a spindle or coolant
// left on and moves beyond the travel become findings, each blocking or a
// warning; every move also goes through the keep-out check. Pure: it reads
// its inputs and keeps nothing between calls.
namespace vemro::preflight {

// The whole check of a job against a snapshot. Never fails.
PreflightReport dry_run(std::string_view job, const machine::MachineSnapshot& snapshot, const JobCheckRequest& request);

// A job's extent against the machine travel: where it goes beyond (on a
// homed machine, its machine bounds; otherwise its size, from its work
// bounds), and a warning where the travel cannot be checked so. An axis
// never widened is passed over; a finished report reads 0 there.
std::vector<PreflightFinding> travel_findings(const JobBounds& work_bounds, const JobBounds& machine_bounds,
                                              const machine::MachineSnapshot& snapshot);

// The snapshot as the dry run reads it: the modal state cut down to the
// modes the simulation starts from (motion, plane, units, distance mode,
// work system; the power-up ones when none is known), without the feed,
// tool, spindle and coolant that a parser-state report brings along. Two
// snapshots that read alike give the same findings.
machine::MachineSnapshot read_by_dry_run(machine::MachineSnapshot snapshot);

// One pass over one text, with the material record that earlier passes left.
PreflightReport simulate(std::string_view text, const machine::MachineSnapshot& snapshot, ClearedMaterial& material,
                         const JobCheckRequest& request);

}  // namespace vemro::preflight
