/*
 * Tests the rule that decides whether a device's command may go on while another device or the
 * host owns the job. Each check gets a service part, the asking device, an op, whether the job is
 * suspended and the current time, and returns a refusal text or nothing. A take-over also changes
 * that same service part: it puts in the new owner and adds a log line. The time is a plain number
 * handed in, so no test has to wait.
 */
#include "hub/owner_rule.hpp"

#include <gtest/gtest.h>

#include "support/language_scope.hpp"

namespace vemro::hub {
namespace {

using nlohmann::json;

constexpr double kNow = 1'000'000;

ClientIdentity device(std::string id) { return {id, "Tablette " + id, "127.0.0.1"}; }

TEST(OwnerRule, LetsAnotherDeviceTakeASuspendedJobOnlyOnceItsOwnerIsAway) {
  vemro::testing::LanguageScope english("en");
  struct Case {
    const char* name;
    std::optional<double> owner_seen_ago;  // none: not among the paired devices
    bool suspended;
    const char* op;
    bool allowed;
  };
  // The limit of 60 s is exclusive: an owner last seen at kNow - 60 still keeps the job, one seen
  // at kNow - 60.5 loses it. The last two rows have an owner away for 120 s, so only the missing
  // suspension or the op can cause their refusal.
  const Case cases[] = {
      {"owner away for 61 s", 61, true, "ask", true},        {"owner away for 60.5 s", 60.5, true, "resume", true},
      {"owner seen 60 s ago", 60, true, "ask", false},       {"owner seen 59 s ago", 59, true, "ask", false},
      {"owner unpaired", std::nullopt, true, "jog", true},   {"job not suspended", 120, false, "ask", false},
      {"not a take-over command", 120, true, "home", false},
  };
  for (const auto& c : cases) {
    ServicePart service;
    service.job_owner = JobOwner{JobOwner::Origin::Queued, 4, "a", "Tablette a", kNow - 100};
    // With no record the owner counts as away at once, whatever the time.
    if (c.owner_seen_ago) service.clients.record({"a", "Tablette a", "127.0.0.1"}, kNow - *c.owner_seen_ago);
    const auto refusal = check_job_owner(service, device("b"), c.op, c.suspended, kNow);
    EXPECT_EQ(!refusal, c.allowed) << c.name;
    if (c.allowed) {
      EXPECT_EQ(service.job_owner->device_id, "b") << c.name;
      EXPECT_EQ(service.job_owner->device_name, "Tablette b") << c.name;
      // A take-over changes the device but keeps the job: id 4 must survive it.
      EXPECT_EQ(service.job_owner->job_id, 4u) << c.name;
      // Stops the test here when the line is missing, since the next check indexes the first one.
      ASSERT_EQ(service.log_lines.size(), 1u) << c.name;
      EXPECT_TRUE(service.log_lines[0].ends_with("Tablette b takes over the suspended job of Tablette a, who is away"));
    } else {
      EXPECT_EQ(*refusal, "a job started by Tablette a is running: from this device, only pause and stop are possible");
      EXPECT_EQ(service.job_owner->device_id, "a") << c.name;
      EXPECT_TRUE(service.log_lines.empty()) << c.name;
    }
  }
}

TEST(OwnerRule, LetsTheOwnerAndEveryoneWithoutAJobGoOnAndNobodyDuringTheHostsJob) {
  // The refusal is compared word for word below and follows the language in force, so this scope
  // has to last until the end of the test.
  vemro::testing::LanguageScope french("fr");
  ServicePart service;
  // No job owner is set yet, so there is nobody to protect the machine for.
  EXPECT_FALSE(check_job_owner(service, device("b"), "home", false, kNow));
  service.job_owner = JobOwner{JobOwner::Origin::Direct, 0, "a", "Tablette a", kNow};
  EXPECT_FALSE(check_job_owner(service, device("a"), "home", false, kNow));

  // A job started at the machine: suspended, with nobody paired, still no
  // device may take it.
  service.job_owner = JobOwner{JobOwner::Origin::Direct, 0, std::string(kHostId), "atelier", kNow};
  for (const char* op : {"ask", "resume", "home"}) {
    EXPECT_EQ(check_job_owner(service, device("b"), op, true, kNow),
              "un job lancé par atelier est en cours : depuis cet appareil, seuls la pause et l'arrêt sont possibles")
        << op;
  }
  EXPECT_TRUE(passes_any_owner("pause"));
  EXPECT_TRUE(passes_any_owner("keep_out_check"));
  EXPECT_FALSE(passes_any_owner("jog"));
}

TEST(OwnerRule, CallsPausedToolChangeAndProgramStopSuspended) {
  struct Case {
    json machine;
    bool suspended;
  };
  // Only an object with a suspended kind counts: the bare string "paused", a null job and a null
  // machine must all give false instead of throwing.
  const Case cases[] = {
      {json::parse(R"({"job":{"state":{"kind":"paused"}}})"), true},
      {json::parse(R"({"job":{"state":{"kind":"tool_change","tool":3}}})"), true},
      {json::parse(R"({"job":{"state":{"kind":"program_stop"}}})"), true},
      {json::parse(R"({"job":{"state":{"kind":"running"}}})"), false},
      {json::parse(R"({"job":{"state":"paused"}})"), false},
      {json::parse(R"({"job":null})"), false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shows_suspended_job(c.machine), c.suspended) << c.machine.dump();
}

}  // namespace
}  // namespace vemro::hub
