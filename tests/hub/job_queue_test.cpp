/*
 * Checks the queue that holds jobs from their submission to their end: what it refuses, who may
 * withdraw a job, how a start takes it, and when old entries expire or are dropped. A job enters
 * as waiting, may be taken for a start, then runs and ends as finished or interrupted; a waiting
 * one can also be withdrawn or expire. Times are passed in as plain seconds, so the tests move the
 * clock by argument and never wait. Ids count up from 1 in a fresh queue, which is why many
 * expectations name them directly.
 */
#include "hub/job_queue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/machine_command.hpp"
#include "support/language_scope.hpp"

namespace vemro::hub {
namespace {

using nlohmann::json;

json job(std::string gcode = "G0 X1\n") { return {{"gcode", std::move(gcode)}}; }

// The error text is read just when the expectation fails, because gtest evaluates the streamed
// part only then. The 0 returned after a failure matches no job, as the first id is 1.
std::uint64_t submit(JobQueue& queue, std::string owner = "a", json value = job(), double now = 1000) {
  const auto id = queue.submit(owner, owner + "-name", std::move(value), now);
  EXPECT_TRUE(id) << id.error();
  return id.value_or(0);
}

// Writes each entry as its id and the first letter of its state, with a space after it, as in "1w
// 2r ". Waiting and withdrawn both give w, so a test that must tell them apart needs another check
// as well.
std::string states(const JobQueue& queue) {
  std::string text;
  for (const QueuedJob& entry : queue.entries()) {
    text += std::to_string(entry.id) + std::string(json_name(entry.state)).substr(0, 1) + " ";
  }
  return text;
}

TEST(JobQueue, RefusesSubmissionsInTheirOrderOfChecks) {
  vemro::testing::LanguageScope english("en");
  struct Case {
    json value;
    const char* refusal;
  };
  // The third case has a bad name too, yet the missing G-code is what gets reported. Blank text of
  // exactly the greatest size is refused as empty, not as too large; one byte more gives the size
  // refusal. The ideographic space U+3000 counts as blank.
  const Case cases[] = {
      {json::array({1}), "unreadable job: a JSON object is expected"},
      {nullptr, "unreadable job: a JSON object is expected"},
      {json{{"file", 3}}, "job without G-code"},
      {json{{"gcode", 12}}, "job without G-code"},
      {json{{"gcode", " \r\n\t\u3000\n"}}, "empty job"},
      {json{{"gcode", std::string(JobQueue::kMaxGcodeBytes, ' ')}}, "empty job"},
      {json{{"gcode", std::string(JobQueue::kMaxGcodeBytes, ';') + ";"}},
       "job too large for Vemro Link (64 MB at most)"},
      {json{{"file", std::string(256, 'n')}, {"gcode", "G0"}},
       "invalid value: file, the job's name, must hold at most 255 bytes"},
  };
  JobQueue queue;
  for (const auto& c : cases) {
    const auto refused = queue.submit("a", "A", c.value, 0);
    ASSERT_FALSE(refused) << c.refusal;
    EXPECT_EQ(refused.error(), c.refusal);
  }
  EXPECT_TRUE(queue.entries().empty());
  // The first accepted job gets the first id: refusals use none up.
  EXPECT_EQ(submit(queue), 1u);

  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(queue.submit("a", "A", json{{"gcode", 1}}, 0).error(), "job sans G-code");
  EXPECT_EQ(queue.submit("a", "A", json::array(), 0).error(), "job illisible : un objet JSON est attendu");
}

TEST(JobQueue, TakesAG_codeOfExactly64MiB) {
  JobQueue queue;
  std::string gcode(JobQueue::kMaxGcodeBytes, ' ');
  // Six characters replace six, so the text stays exactly at the limit. The blanks after the line
  // break are not counted as a second line.
  gcode.replace(0, 6, "G0 X1\n");
  EXPECT_EQ(submit(queue, "a", job(std::move(gcode))), 1u);
  EXPECT_EQ(queue.entries()[0].gcode_bytes, JobQueue::kMaxGcodeBytes);
  EXPECT_EQ(queue.entries()[0].lines, 1u);
}

TEST(JobQueue, KeepsWhatItsStartReadsWithItsNameAndCountedLines) {
  JobQueue queue;
  // The name is trimmed of the no-break space U+00A0 as well as of ASCII blanks. Of the four
  // pieces of G-code two are blank, so two lines count, the last one without a line break at its
  // end.
  const json sent = {{"file", "  \u00a0plaque.nc\t"},
                     {"gcode", "G0 X1\r\n   \r\n\nG1 Y2"},
                     {"confirmation", 4},
                     {"kind", "frame"},
                     {"material_top", 3},
                     {"notes", json::array({json::array(), "a key no start reads"})}};
  const std::uint64_t id = submit(queue, "tab", sent, 1234.5);
  const QueuedJob& entry = *queue.find(id);
  EXPECT_EQ(entry.name, "plaque.nc");
  EXPECT_EQ(entry.lines, 2u);
  // What the start reads, as the start reads it from the job sent; the
  // start brings its own confirmation.
  json read = sent;
  read["file"] = "plaque.nc";
  // The job was sent with confirmation 4, but the kept request must hold 0.
  read["confirmation"] = std::uint64_t{0};
  const auto command = vue::MachineCommand::from_json("start_job", read);
  ASSERT_TRUE(command);
  ASSERT_TRUE(entry.request);
  EXPECT_EQ(*entry.request, std::get<vue::cmd::StartJob>(command->command).request);
  // This compares pointers, not contents: the queue hands out the request it keeps, not a copy of
  // a G-code that can be 64 MB long.
  EXPECT_EQ(queue.start_request(id), entry.request);
  // The keys stand in alphabetical order because nlohmann::json sorts them by default. The field
  // "mine" depends on the device that asks for the list.
  EXPECT_EQ(queue.list_json("tab").dump(),
            R"([{"added":1234.5,"id":1,"kind":"frame","lines":2,"message":null,"mine":true,"name":"plaque.nc",)"
            R"("owner":"tab-name","position":1,"state":"waiting"}])");

  // A blank name becomes "job" in the entry and in the request alike. A kind that is not a string
  // is read as "job", unlike the unknown string "laser" in the next test, which is refused.
  const std::uint64_t blank = submit(queue, "b", json{{"file", "   "}, {"gcode", "G0"}, {"kind", 4}});
  EXPECT_EQ(queue.find(blank)->name, "job");
  EXPECT_EQ(queue.find(blank)->request->file, "job");
  const json listed = queue.list_json("tab")[1];
  EXPECT_EQ(listed["kind"], "job");
  EXPECT_EQ(listed["mine"], false);
  EXPECT_EQ(listed["position"], 2);
}

TEST(JobQueue, RefusesAJobThatNoStartCouldRead) {
  vemro::testing::LanguageScope english("en");
  JobQueue queue;
  const auto refused = queue.submit("a", "A", json{{"gcode", "G0 X1"}, {"kind", "laser"}}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "machine command: missing or invalid value (kind)");
  EXPECT_TRUE(queue.entries().empty());
}

TEST(JobQueue, HoldsTwentyWaitingJobsAndUsesNoIdForARefusal) {
  vemro::testing::LanguageScope english("en");
  JobQueue queue;
  for (std::uint64_t i = 1; i <= JobQueue::kMaxWaiting; ++i) EXPECT_EQ(submit(queue), i);
  const auto full = queue.submit("a", "A", job(), 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Vemro Link's queue is full: remove a waiting job");
  // A withdrawal frees a place but not its id: the next job gets 21, neither 3 again nor 22, so
  // the refusal between them used none.
  ASSERT_TRUE(queue.withdraw(3, "a"));
  EXPECT_EQ(submit(queue), 21u);
  // The limit is shared by all devices, so b is refused although it has no job waiting.
  EXPECT_FALSE(queue.submit("b", "B", job(), 0));
}

TEST(JobQueue, KeepsItsWaitingJobsWithinABoundOnTheirMemory) {
  vemro::testing::LanguageScope english("en");
  // The bound is 2,097,152 bytes. A large job has 614,400 + 7 = 614,407 bytes of G-code, so three
  // take 1,843,221 and fit, while a fourth would bring them to 2,457,628.
  JobQueue queue(std::size_t{2} << 20);
  const auto large = [] { return job(std::string(600 * 1024, ';') + "\nG0 X1\n"); };
  for (int i = 0; i < 3; ++i) submit(queue, "a", large());
  EXPECT_GT(queue.kept_bytes(), 3u * 600 * 1024);
  const auto full = queue.submit("a", "A", large(), 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Vemro Link's queue is full: its waiting jobs hold 2 MB at most, remove one");
  EXPECT_EQ(queue.entries().size(), 3u);
  // A small job still fits, and a job that starts or leaves makes room.
  submit(queue, "a", job());
  // A running job no longer counts towards the bound, so a third large job can wait again beside
  // the small one.
  queue.mark_running(1);
  submit(queue, "a", large());
  ASSERT_TRUE(queue.withdraw(2, "a"));
  submit(queue, "a", large());
  EXPECT_FALSE(queue.submit("a", "A", large(), 0));

  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(queue.submit("a", "A", large(), 0).error(),
            "la file de Vemro Link est pleine : ses jobs en attente tiennent 2 Mo au plus, retirez-en un");
  // The loop withdraws jobs from the list it walks. That relies on no entry being dropped
  // meanwhile: there are six, one of them running, so the ended ones stay below the twenty that
  // are kept.
  for (const QueuedJob& entry : queue.entries()) {
    if (entry.waiting()) {
      ASSERT_TRUE(queue.withdraw(entry.id, "a"));
    }
  }
  // Job 1 is still running here and adds nothing to the sum.
  EXPECT_EQ(queue.kept_bytes(), 0u);
}

TEST(JobQueue, LetsOnlyTheOwnerWithdrawAWaitingJob) {
  vemro::testing::LanguageScope english("en");
  JobQueue queue;
  const std::uint64_t mine = submit(queue, "a");
  const std::uint64_t running = submit(queue, "a");
  queue.mark_running(running);
  EXPECT_EQ(queue.withdraw(99, "a").error(), "job not found in the queue");
  EXPECT_EQ(queue.withdraw(running, "a").error(), "this job is no longer waiting: it can no longer be removed");
  // The job is waiting here, so the owner is the one thing that can refuse this withdrawal.
  EXPECT_EQ(queue.withdraw(mine, "b").error(), "only the device that queued this job can remove it");
  ASSERT_TRUE(queue.withdraw(mine, "a"));
  EXPECT_EQ(queue.find(mine)->state, QueuedJobState::withdrawn);
  EXPECT_EQ(queue.withdraw(mine, "a").error(), "this job is no longer waiting: it can no longer be removed");
  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(queue.withdraw(99, "a").error(), "job introuvable dans la file");
  EXPECT_EQ(queue.withdraw(running, "a").error(), "ce job n'attend plus : il ne peut plus être retiré");
}

TEST(JobQueue, StartedAndEndedJobsKeepTheirSizeButNotTheirG_code) {
  JobQueue queue;
  const std::uint64_t withdrawn = submit(queue, "a", job("G0 X1\nG0 X2\n"));
  const std::uint64_t finished = submit(queue, "a", job("G0 X1\nG0 X2\n"));
  // Added at 0 where the others are added at 1000, and the one still waiting when expire is called
  // below, so it alone expires.
  const std::uint64_t expired = submit(queue, "a", job("G0 X1\nG0 X2\n"), 0);
  ASSERT_TRUE(queue.withdraw(withdrawn, "a"));
  queue.mark_running(finished);
  // The machine has the running job: the entry lets it go.
  EXPECT_FALSE(queue.find(finished)->request);
  queue.finish(finished, true, std::nullopt);
  queue.expire(JobQueue::kExpirySeconds + 1);
  for (const std::uint64_t id : {withdrawn, finished, expired}) {
    const QueuedJob& entry = *queue.find(id);
    EXPECT_TRUE(entry.ended()) << id;
    EXPECT_FALSE(entry.request) << id;
    // Two lines of six bytes each make 12. The size and line count are kept apart from the
    // request, which is gone by now.
    EXPECT_EQ(entry.gcode_bytes, 12u);
    EXPECT_EQ(entry.lines, 2u);
    EXPECT_EQ(entry.name, "job");
  }
  EXPECT_FALSE(queue.start_request(withdrawn));
}

TEST(JobQueue, EndsStartsAndHandsOverOnlyInTheRightState) {
  JobQueue queue;
  const std::uint64_t id = submit(queue, "a");
  queue.set_message(id, "machine busy");
  // Handing a waiting job over changes its owner but keeps its message, as the check after the
  // ignored finish shows.
  EXPECT_TRUE(queue.reassign(id, "b", "B"));
  EXPECT_EQ(queue.find(id)->owner_id, "b");
  queue.finish(id, true, "ignored");  // not running: nothing changes
  EXPECT_EQ(queue.find(id)->state, QueuedJobState::waiting);
  EXPECT_EQ(queue.find(id)->message, "machine busy");

  // Running clears the message left from the wait, closes the job to a new owner and takes away
  // its place in the queue.
  queue.mark_running(id);
  EXPECT_EQ(queue.find(id)->message, std::nullopt);
  EXPECT_FALSE(queue.reassign(id, "c", "C"));
  EXPECT_FALSE(queue.start_request(id));
  EXPECT_EQ(queue.position(id), std::nullopt);
  // The false flag ends the job as interrupted and stores the reason given.
  queue.finish(id, false, "connection lost: cable");
  EXPECT_EQ(queue.find(id)->state, QueuedJobState::interrupted);
  EXPECT_EQ(queue.find(id)->message, "connection lost: cable");
  queue.finish(id, true, std::nullopt);  // ended states are final
  EXPECT_EQ(queue.find(id)->state, QueuedJobState::interrupted);

  // Nothing happens to an id no entry has.
  queue.set_message(77, "x");
  queue.mark_running(77);
  EXPECT_FALSE(queue.reassign(77, "b", "B"));
  EXPECT_EQ(queue.entries().size(), 1u);
}

// Whether a waiting job starts or is withdrawn is decided once: a start
// takes the entry, and until it ends neither a withdrawal, nor another
// start, nor the expiry has it; a refused start gives it back waiting.
TEST(JobQueue, DecidesOnceBetweenAStartAndAWithdrawal) {
  vemro::testing::LanguageScope english("en");
  JobQueue queue;
  const std::uint64_t id = submit(queue, "a", job(), 0);
  const auto request = queue.take_for_start(id);
  ASSERT_TRUE(request);
  // The taken entry still holds its request, so a refused start can leave the job whole; the
  // request goes when the job runs.
  EXPECT_EQ(request, queue.find(id)->request);
  EXPECT_FALSE(queue.take_for_start(id));
  EXPECT_EQ(queue.withdraw(id, "a").error(), "this job is no longer waiting: it can no longer be removed");
  // The job was added at 0 and is one second past its limit, yet a job being started must not
  // expire.
  queue.expire(JobQueue::kExpirySeconds + 1);
  EXPECT_EQ(states(queue), "1w ");
  // The letter w above could also mean withdrawn; a place in the queue shows that the job still
  // counts as waiting.
  EXPECT_EQ(queue.position(id), 1u);

  queue.start_refused(id, "command cancelled by STOP");
  EXPECT_EQ(queue.find(id)->message, "command cancelled by STOP");
  ASSERT_TRUE(queue.withdraw(id, "a"));
  // The withdrawal came first, so a later start must get nothing to send.
  EXPECT_FALSE(queue.take_for_start(id));
  // A refusal that comes too late writes nothing onto the ended entry.
  queue.start_refused(id, "late");
  EXPECT_EQ(queue.find(id)->message, "command cancelled by STOP");

  const std::uint64_t started = submit(queue, "a");
  ASSERT_TRUE(queue.take_for_start(started));
  queue.mark_running(started);
  // Running must clear the starting mark; the late refusal that follows then changes neither the
  // state nor the message.
  EXPECT_FALSE(queue.find(started)->starting);
  queue.start_refused(started, "late");
  EXPECT_EQ(queue.find(started)->state, QueuedJobState::running);
  EXPECT_EQ(queue.find(started)->message, std::nullopt);
}

TEST(JobQueue, NumbersWaitingPlacesAndExpiresAfterTwelveHours) {
  JobQueue queue;
  // The jobs get ids 1 to 5 and times 100 to 104. With 2 running and 4 withdrawn, jobs 1, 3 and 5
  // move up to places 1, 2 and 3.
  for (int i = 0; i < 5; ++i) submit(queue, "a", job(), 100 + i);
  queue.mark_running(2);
  ASSERT_TRUE(queue.withdraw(4, "a"));
  EXPECT_EQ(queue.position(1), 1u);
  EXPECT_EQ(queue.position(3), 2u);
  EXPECT_EQ(queue.position(5), 3u);
  EXPECT_EQ(queue.position(2), std::nullopt);
  EXPECT_EQ(queue.position(4), std::nullopt);

  queue.expire(100 + JobQueue::kExpirySeconds);  // exactly 12 hours: still waiting
  EXPECT_EQ(states(queue), "1w 2r 3w 4w 5w ");
  // Job 1 is now a thousandth of a second past the limit. Jobs 3 and 5 came at least two seconds
  // later and stay; the 4w stands for the withdrawn job.
  queue.expire(100.001 + JobQueue::kExpirySeconds);
  EXPECT_EQ(states(queue), "1e 2r 3w 4w 5w ");
}

TEST(JobQueue, KeepsTwentyEndedEntriesAndNeverDropsAWaitingOne) {
  JobQueue queue;
  const std::uint64_t early = submit(queue, "a");  // waits throughout
  const std::uint64_t running = submit(queue, "a");
  queue.mark_running(running);
  // Each job is withdrawn before the next is submitted, so the limit on waiting jobs is never
  // reached. The ended entries get ids 3 to 22, which with the waiting and the running one makes
  // 22.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue.withdraw(submit(queue, "a"), "a"));
  queue.trim_ended();
  EXPECT_EQ(queue.entries().size(), 22u);
  EXPECT_EQ(queue.entries()[2].id, 3u);

  // The 21st ended entry drops the earliest ended one, not the waiting or
  // running entries submitted before it.
  ASSERT_TRUE(queue.withdraw(submit(queue, "a"), "a"));
  queue.finish(99, true, std::nullopt);  // no such entry: it still trims
  EXPECT_EQ(queue.entries().size(), 22u);
  EXPECT_EQ(queue.entries()[0].id, early);
  EXPECT_EQ(queue.entries()[1].id, running);
  // Id 23 was the 21st to end, so id 3 is gone and the ended entries now run from 4 to 23.
  EXPECT_EQ(queue.entries()[2].id, 4u);
  EXPECT_EQ(queue.entries().back().id, 23u);
}

}  // namespace
}  // namespace vemro::hub
