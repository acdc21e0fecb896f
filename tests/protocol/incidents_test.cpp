/*
 * Checks how successive copies of a link's status become incidents, the explained alarms and
 * errors shown to the user. An IncidentTracker carries what one copy cannot tell: the next id, a
 * job that was running, an alarm already explained, homing under way and probe contacts still
 * expected. The tests feed copies to incidents_from_events one after the other with the same
 * tracker, so the order of the calls is part of each case. fault_context is also tested alone, for
 * which rule wins when several hold.
 */
#include "protocol/incidents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/language_scope.hpp"

namespace vemro::vue {
namespace {

using json::Value;
using machine::FaultContext;
using machine::GrblState;
using vemro::testing::LanguageScope;
namespace ev = machine::event;

// Builds the status that one refresh would see. A job is present only through job_file, and the
// events keep the order given, which matters where an alarm and the error that follows it share a
// copy.
LinkStatus copy_of(GrblState::Kind state, std::vector<machine::MachineEvent> events, bool job = false) {
  LinkStatus copy;
  copy.grbl_state = {state, 0};
  if (job) copy.job_file = "a.nc";
  for (auto& event : events) copy.events.push_back(link_event::Machine{std::move(event)});
  return copy;
}

machine::MachineEvent alarm(std::uint8_t code) { return ev::Alarm{"alarm", code}; }
// With job_line true the error belongs to a job's line, numbered 12; otherwise the number is 0 and
// the flag says that no job line is meant.
machine::MachineEvent error(std::uint8_t code, bool job_line = false) {
  return ev::Error{"error", std::nullopt, job_line, job_line ? 12u : 0u, code};
}

// Gives the cause of a single incident. Any other count comes back as text, such as "(0)" or
// "(2)", so an empty list is not indexed and the failure message shows how many there were.
std::string cause(const std::vector<Value>& incidents) {
  return incidents.size() == 1 ? incidents[0]["cause"].get<std::string>()
                               : "(" + std::to_string(incidents.size()) + ")";
}

TEST(Incidents, AnAlarmExplainedAsTheUserSawIt) {
  LanguageScope english("en");
  IncidentTracker tracker;
  const auto incidents = incidents_from_events(tracker, copy_of(GrblState::Alarm, {alarm(1)}), 0);
  ASSERT_EQ(incidents.size(), 1u);
  const Value& incident = incidents[0];
  // A new tracker numbers its incidents from 1.
  EXPECT_EQ(incident["id"], 1);
  EXPECT_EQ(incident["kind"], "alarm");
  EXPECT_EQ(incident["code"], 1);
  EXPECT_EQ(incident["position_lost"], true);
  EXPECT_EQ(incident["cause"], machine::diagnostics::alarm_text(machine::ControllerKind::Grbl, 1));
  ASSERT_TRUE(incident["actions"].is_array());
  ASSERT_FALSE(incident["actions"].empty());
  for (const Value& row : incident["actions"]) {
    EXPECT_TRUE(row["action"].is_string());
    EXPECT_TRUE(row["label"].is_string());
  }
}

TEST(Incidents, AJobThatJustEndedStillCountsAndNumbersRunOn) {
  LanguageScope english("en");
  IncidentTracker tracker;
  // This call yields no incident but is needed: it is where the tracker sees the job, which the
  // next copy no longer names.
  EXPECT_TRUE(incidents_from_events(tracker, copy_of(GrblState::Run, {}, true), 0).empty());
  // The job has left the status by the time its alarm is seen.
  const auto first = incidents_from_events(tracker, copy_of(GrblState::Alarm, {alarm(1)}), 0);
  // The sentence about the job is appended to the alarm's own text, hence the check of the ending
  // alone.
  EXPECT_TRUE(cause(first).ends_with("The job was interrupted: check the part before restarting it.")) << cause(first);
  EXPECT_EQ(first[0]["id"], 1);
  // An error on a job line is a job's error too; an error outside one is not.
  const auto second = incidents_from_events(tracker, copy_of(GrblState::Idle, {error(8, true), error(8)}), 0);
  // The same code 8 gives two incidents: the one on a job line offers synchronous sending, the
  // other offers no action. Their ids go on from the alarm's 1.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(json::to_compact(second[0]["actions"]),
            R"([{"action":"switch_to_synchronous","label":"Switch to synchronous sending"}])");
  EXPECT_EQ(json::to_compact(second[1]["actions"]), "[]");
  EXPECT_EQ(second[0]["id"], 2);
  EXPECT_EQ(second[1]["id"], 3);
}

TEST(Incidents, ALockedErrorAfterAnAlarmIsAlreadyExplained) {
  IncidentTracker tracker;
  // Error 9 is folded into the alarm twice: when both come in one copy, and when it comes in a
  // later copy whose state is still Alarm. The Idle copy after that ends the link between them, so
  // the next error 9 is an incident of its own.
  EXPECT_EQ(incidents_from_events(tracker, copy_of(GrblState::Alarm, {alarm(2), error(9)}), 0).size(), 1u);
  EXPECT_TRUE(incidents_from_events(tracker, copy_of(GrblState::Alarm, {error(9)}), 0).empty());
  // The alarm cleared: the state is no longer Alarm and no alarm came.
  EXPECT_TRUE(incidents_from_events(tracker, copy_of(GrblState::Idle, {}), 0).empty());
  const auto locked = incidents_from_events(tracker, copy_of(GrblState::Idle, {error(9)}), 0);
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0]["code"], 9);
}

TEST(Incidents, ProbeContactsCountDownToTheEndOfProbing) {
  LanguageScope english("en");
  IncidentTracker tracker;
  tracker.probe_contacts_expected = 2;  // a probe_z with a slow second touch
  const ev::ProbeResult contact{{0, 0, -3}, true};
  // A successful contact is no incident; it only takes the count from 2 to 1, which leaves the
  // cycle open for the alarm that follows.
  EXPECT_TRUE(incidents_from_events(tracker, copy_of(GrblState::Idle, {contact}), 0).empty());
  EXPECT_EQ(tracker.probe_contacts_expected, 1);
  const auto during = incidents_from_events(tracker, copy_of(GrblState::Alarm, {alarm(1)}), 0);
  EXPECT_TRUE(cause(during).ends_with(" (during probing)")) << cause(during);
  EXPECT_EQ(tracker.probe_contacts_expected, 0);  // the alarm ended the cycle

  // Three contacts against two expected: 2, 1, 0, then 0 again. With the count at 0 the next alarm
  // is no longer put down to probing.
  tracker.probe_contacts_expected = 2;
  incidents_from_events(tracker, copy_of(GrblState::Idle, {contact, contact, contact}), 0);
  EXPECT_EQ(tracker.probe_contacts_expected, 0);  // never below 0
  const auto after = incidents_from_events(tracker, copy_of(GrblState::Alarm, {alarm(1)}), 0);
  EXPECT_FALSE(cause(after).ends_with(" (during probing)")) << cause(after);
}

TEST(Incidents, HomingIsFollowedFromTheRequestToIdle) {
  IncidentTracker tracker;
  tracker.homing_requested = true;  // a home command was accepted
  incidents_from_events(tracker, copy_of(GrblState::Home, {}), 0);
  EXPECT_TRUE(tracker.homing_seen);
  // The state is already Idle here, yet the context is still Homing, because the tracker has not
  // been fed that copy. Feeding it on the next line, after Home was seen, closes the request.
  EXPECT_EQ(fault_context(tracker, copy_of(GrblState::Idle, {}), false, 0), FaultContext::Homing);
  incidents_from_events(tracker, copy_of(GrblState::Idle, {}), 0);
  EXPECT_FALSE(tracker.homing_requested);
  EXPECT_EQ(fault_context(tracker, copy_of(GrblState::Idle, {}), false, 0), FaultContext::None);

  // Two other ways to close a request, each in an Idle copy with no Home state before it: the
  // Homed event, and a controller greeting.
  tracker.homing_requested = true;
  incidents_from_events(tracker, copy_of(GrblState::Idle, {ev::Homed{}}), 0);
  EXPECT_FALSE(tracker.homing_requested);
  tracker.homing_requested = true;
  incidents_from_events(tracker, copy_of(GrblState::Idle, {ev::ControllerGreeted{"Grbl 1.1h", {}}}), 0);
  EXPECT_FALSE(tracker.homing_requested);
}

TEST(Incidents, TheContextTakesTheFirstRuleThatHolds) {
  // The tracker is taken by value, so a row cannot change what the next one starts from.
  const auto context = [](IncidentTracker tracker, GrblState::Kind state, bool job, std::uint64_t now_ms,
                          bool continuous_jog = false) {
    LinkStatus copy = copy_of(state, {});
    copy.continuous_jog = continuous_jog;
    return fault_context(tracker, copy, job, now_ms);
  };
  IncidentTracker jogged;
  jogged.last_motion_ms = 10000;
  IncidentTracker busy;
  busy.station_busy = true;
  IncidentTracker homing;
  homing.homing_requested = true;
  homing.last_motion_ms = 10000;
  // Motion counts as recent for less than 2000 ms: 11999 - 10000 = 1999 is still Jogging, 12000 -
  // 10000 = 2000 is not. In the later rows a job, a busy station and a homing request each win
  // over jogging.
  EXPECT_EQ(context(jogged, GrblState::Idle, false, 11999), FaultContext::Jogging);
  EXPECT_EQ(context(jogged, GrblState::Idle, false, 12000), FaultContext::None);
  EXPECT_EQ(context(jogged, GrblState::Idle, false, 500), FaultContext::Jogging);  // a time before: 0 ms
  EXPECT_EQ(context(jogged, GrblState::Idle, true, 11000), FaultContext::Job);
  EXPECT_EQ(context(busy, GrblState::Jog, false, 0), FaultContext::Probing);
  EXPECT_EQ(context(homing, GrblState::Idle, false, 10500), FaultContext::Homing);
  EXPECT_EQ(context({}, GrblState::Home, false, 0), FaultContext::Homing);
  EXPECT_EQ(context({}, GrblState::Jog, false, 0), FaultContext::Jogging);
  EXPECT_EQ(context({}, GrblState::Idle, false, 0, true), FaultContext::Jogging);
  EXPECT_EQ(context({}, GrblState::Idle, false, 0), FaultContext::None);
}

TEST(Incidents, LabelsFollowTheLanguageOfTheMoment) {
  LanguageScope french("fr");
  IncidentTracker tracker;
  const auto locked = machine::diagnostics::describe_error(9, FaultContext::None);
  // The incident carries each action with its label in the current language, while the explanation
  // made from the same fault further down lists the bare action names.
  const Value incident = incident_json(tracker, locked);
  EXPECT_EQ(json::to_compact(incident["actions"]),
            R"j([{"action":"unlock","label":"Déverrouiller ($X)"},{"action":"home","label":"Prise d'origine ($H)"}])j");
  Value explanation = fault_explanation_json(locked);
  EXPECT_EQ(explanation["cause"], machine::diagnostics::error_text(9));
  // The cause is compared with error_text above, then removed, so that the exact text below does
  // not repeat its wording.
  explanation.erase("cause");
  EXPECT_EQ(json::to_compact(explanation),
            R"({"actions":["unlock","home"],"code":9,"kind":"error","position_lost":false,"steps":[],)"
            R"("title":"Machine verrouillée"})");
}

}  // namespace
}  // namespace vemro::vue
