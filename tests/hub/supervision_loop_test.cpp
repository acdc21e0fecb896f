/*
 * Drives the loop that keeps the hub connected to its machine, one turn at a time and on a clock
 * the test sets, so delays of seconds need no real waiting. A turn may take up a pending code or
 * profile, open a link, or notice that the open one was lost. Results show in the shared HubState,
 * the printed lines, the state folder and the openings recorded by MemoryMachines. A link's
 * session works meanwhile, so tests that depend on its progress repeat turns until the stored
 * machine object shows it. The fixture's start must come before its first turn.
 */
#include "hub/supervision_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "codec/profile_json.hpp"
#include "hub/hub_state.hpp"
#include "memory_machine.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"

namespace vemro::supervision {
namespace {

using namespace std::chrono_literals;
using hub::HubState;
using hub::testing::MemoryMachines;
using hub::testing::usb_port;
using nlohmann::json;
using profiles::DeviceProfile;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DeviceProfile named(std::string name) {
  auto profile = DeviceProfile::builtin_3018();
  profile.name = std::move(name);
  return profile;
}

// A loop over test machines, its turns at a clock the test moves, and the
// lines it printed without their time stamps.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : english_("en") {}

  MachineLoop& start(hub::MachineTarget target = hub::SerialTarget{"/dev/ttyUSB0", {}},
                     DeviceProfile profile = named("Atelier"), std::optional<state_files::Folders> folders = {}) {
    // Unless target_found_ was set beforehand, the default port is made to answer as a GRBL board.
    // Tests that want no such answer set the flag before calling start.
    if (!target_found_) machines.answers = {{"/dev/ttyUSB0", link::Identification::grbl()}};
    // Without a folders argument the temporary folder is used; an empty Folders is not the same as
    // no argument and leaves the loop without a folder. A line that begins with a bracket loses
    // its first 15 characters, the time stamp, so that texts compare exactly.
    loop_.emplace(
        state, std::move(target), std::move(profile), folders.value_or(state_files::Folders{data.path()}),
        [this](std::string_view line) { lines.emplace_back(line.substr(line.starts_with('[') ? 15 : 0)); },
        machines.access());
    return *loop_;
  }

  void turn(Clock::duration after = 0s) { loop_->turn(origin + after); }

  // Turns at the same instant until the stored machine object satisfies
  // `done` (the link's session works meanwhile).
  ::testing::AssertionResult turn_until(const std::function<bool(const json&)>& done, Clock::duration at) {
    // The limit runs on the real clock while the turns stay at one instant, so waiting for the
    // session cannot bring on an attempt due 5 s later.
    const auto limit = Clock::now() + 5s;
    for (;;) {
      turn(at);
      if (done(state.live()->machine())) return ::testing::AssertionSuccess();
      if (Clock::now() > limit) return ::testing::AssertionFailure() << state.live()->machine().dump();
      std::this_thread::sleep_for(2ms);
    }
  }

  vemro::testing::LanguageScope english_;
  vemro::testing::TempFolder data;
  HubState state{"Vemro Link", "Vemro Link", true, 1};
  MemoryMachines machines;
  std::vector<std::string> lines;
  const Clock::time_point origin = Clock::now();
  bool target_found_ = false;

 private:
  // Declared last and so destroyed first: its printing callback writes to lines, which must still
  // exist while the loop does.
  std::optional<MachineLoop> loop_;
};

TEST_F(LoopTest, SaysOnceThatTheMachineCannotBeReachedAndTriesEveryFiveSeconds) {
  target_found_ = true;
  start(hub::SerialTarget{});
  const std::string error = "no USB CNC (plug the machine in, or --port)";
  turn();
  EXPECT_EQ(lines, std::vector<std::string>{"machine not reachable yet: " + error + " (new attempt every 5 s)"});
  EXPECT_EQ(state.live()->machine()["link"], "connecting");
  EXPECT_EQ(state.live()->machine()["error"], error);
  // 5 s counted from the end of the attempt, which took a moment.
  turn(4999ms);
  EXPECT_EQ(machines.listings, 1);
  // Each step adds 50 ms for the time the attempts take: 5050, then 10100, then 15150.
  turn(5050ms);
  turn(10100ms);
  EXPECT_EQ(machines.listings, 3);
  // Three attempts failed with the same error, and only the first printed it.
  EXPECT_EQ(lines.size(), 1u);

  machines.ports = {usb_port("/dev/ttyUSB0")};  // another error is told
  turn(15150ms);
  EXPECT_EQ(lines.back(),
            "machine not reachable yet: /dev/ttyUSB0: no GRBL answer (machine switched off?) (new attempt every 5 s)");
}

TEST_F(LoopTest, WatchesTheLinkUntilItIsLostThenTriesAgainFiveSecondsLater) {
  start();
  turn();
  EXPECT_EQ(lines, std::vector<std::string>{"machine connected: memoire (profile \u201cAtelier\u201d)"});
  ASSERT_EQ(machines.opened.size(), 1u);
  ASSERT_TRUE(turn_until([](const json& m) { return m["link"] == "connected" && m["state"] == "idle"; }, 0s));
  // Remembered so that the view asked for after the loss starts from here and has to carry
  // something newer.
  const std::uint64_t seen = state.live()->counter();
  EXPECT_GT(seen, 0u);

  machines.opened[0].peer->fail_reads("cable pulled");
  ASSERT_TRUE(turn_until([](const json& m) { return m["link"] == "connecting"; }, 1s));
  EXPECT_EQ(lines.back(), "machine disconnected: cable pulled");
  EXPECT_EQ(state.current_link(), nullptr);
  EXPECT_EQ(state.live()->machine()["error"], "cable pulled");
  // The last state of the link reached the views, numbered on.
  const json view = state.live()->since_json(seen);
  EXPECT_GT(view["seq"].get<std::uint64_t>(), seen);
  EXPECT_EQ(view["events"].back()["kind"], "lost");

  // The loss was noticed by a turn at 1 s, and 5 s later makes 6 s: one millisecond earlier
  // nothing is opened.
  turn(5999ms);
  EXPECT_EQ(machines.opened.size(), 1u);
  turn(6s);
  EXPECT_EQ(machines.opened.size(), 2u);
  EXPECT_NE(state.current_link(), nullptr);
  EXPECT_EQ(lines.back(), "machine connected: memoire (profile \u201cAtelier\u201d)");
  // The link after a lost one is told so: a board on native USB that
  // restarted has lost its port that way (ConnectChoice::port_found_again).
  EXPECT_FALSE(machines.opened[0].choice.port_found_again);
  EXPECT_TRUE(machines.opened[1].choice.port_found_again);
}

// A session whose thread fails (here its wire throws, as an allocation
// that fails would) is lost like a cut cable: the hub goes on, tells why,
// and connects again.
TEST_F(LoopTest, ConnectsAgainAfterASessionThatFailed) {
  start();
  turn();
  ASSERT_TRUE(turn_until([](const json& m) { return m["link"] == "connected" && m["state"] == "idle"; }, 0s));
  machines.opened[0].peer->set_responder([](std::string_view, std::string&) { throw std::bad_alloc(); });
  ASSERT_TRUE(turn_until([](const json& m) { return m["link"] == "connecting"; }, 1s));
  EXPECT_EQ(lines.back(), "machine disconnected: session failure (std::bad_alloc)");
  // The same wait as after a cut cable: noticed at 1 s, tried again at 6 s.
  turn(6s);
  ASSERT_EQ(machines.opened.size(), 2u);
  EXPECT_EQ(lines.back(), "machine connected: memoire (profile \u201cAtelier\u201d)");
}

TEST_F(LoopTest, AppliesAProfileInTheTurnThatTakesIt) {
  auto& loop = start();
  turn();
  // Holding the pointer keeps the old link alive after the loop lets go of it, so its closing can
  // be checked.
  const auto first = state.current_link();
  ASSERT_NE(first, nullptr);

  auto sent = named("Neuve");
  state.set_pending_profile(sent);
  // One turn saves the file, closes the old link and opens the new one; there is no 5 s wait as
  // after a loss.
  turn(1s);
  EXPECT_EQ(read_file(data.path() / "machine.json"), codec::machine_file_text(sent));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "machine.json.tmp"));
  EXPECT_FALSE(first->is_open());
  ASSERT_EQ(machines.opened.size(), 2u);
  EXPECT_EQ(machines.opened[1].profile, sent);
  // Closed by the hub, not lost.
  EXPECT_FALSE(machines.opened[1].choice.port_found_again);
  EXPECT_EQ(loop.profile(), sent);
  EXPECT_EQ(state.profile_name(), "Neuve");
  EXPECT_EQ(lines, (std::vector<std::string>{"machine connected: memoire (profile \u201cAtelier\u201d)",
                                             "machine profile: \u201cNeuve\u201d",
                                             "machine connected: memoire (profile \u201cNeuve\u201d)"}));
}

TEST_F(LoopTest, KeepsAProfilePendingWhileAJobRuns) {
  start();
  turn();
  // An owner in the service record is enough to make the loop hold the profile back; no program is
  // sent to the board.
  state.service()->job_owner = hub::JobOwner{hub::JobOwner::Origin::Direct, 0, "tab", "Tablette", hub::unix_time_now()};
  state.set_pending_profile(named("Neuve"));
  for (int i = 0; i < 3; ++i) turn(1s);
  EXPECT_EQ(machines.opened.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "machine.json"));

  state.service()->job_owner.reset();
  turn(2s);
  EXPECT_EQ(machines.opened.size(), 2u);
  EXPECT_EQ(machines.opened[1].profile.name, "Neuve");
}

TEST_F(LoopTest, KeepsTheSavedProfileWhenTheNewOneCannotBeSaved) {
  target_found_ = true;
  auto& loop = start(hub::SerialTarget{}, named("Atelier"), state_files::Folders{});
  turn();
  state.set_pending_profile(named("Neuve"));
  turn(1s);
  const std::string refusal =
      "profile \u201cNeuve\u201d not applied: machine.json cannot be written in the state folder";
  EXPECT_EQ(lines.back(), refusal);
  // Saving is a condition of applying: when it fails, the loop and the state both keep the profile
  // they had.
  EXPECT_EQ(loop.profile().name, "Atelier");
  EXPECT_EQ(state.profile_name(), "Atelier");
  EXPECT_EQ(state.live()->machine()["error"], refusal);
  // The refused profile is dropped, not left pending, so later turns do not try it again.
  EXPECT_EQ(state.take_pending_profile(), std::nullopt);
}

TEST_F(LoopTest, KeepsTheBoardPasswordThatNoClientSees) {
  auto duet = DeviceProfile::for_firmware(profiles::Firmware::duet_rrf);
  duet.connection = profiles::Connection{profiles::Connection::Http{"duet.local", profiles::Secret("s3cret")}};
  target_found_ = true;
  auto& loop = start(hub::NetworkTarget{"duet.local"}, duet);
  // No link is needed here: the password is settled when the profile is taken, whether or not the
  // board can be opened.
  machines.opening_error = "not in this build";
  turn();

  struct Case {
    const char* host;
    const char* password;
    const char* kept;
  };
  // A blank password for the same host keeps the stored one; a password given replaces it; a blank
  // one for another host stays blank, so s3cret does not follow to a board it was not entered for.
  const Case cases[] = {{"duet.local", "", "s3cret"}, {"duet.local", "new", "new"}, {"other.local", "", ""}};
  for (const auto& c : cases) {
    auto sent = duet;
    sent.connection = profiles::Connection{profiles::Connection::Http{c.host, profiles::Secret(c.password)}};
    state.set_pending_profile(sent);
    turn(1s);
    EXPECT_EQ(loop.profile().connection.as<profiles::Connection::Http>()->password.reveal(), c.kept) << c.host;
    // The file must hold the profile as completed by the loop, not as the client sent it.
    const std::string saved = read_file(data.path() / "machine.json");
    EXPECT_EQ(saved, codec::machine_file_text(loop.profile())) << c.host;
    // Back to the stored board for the next case.
    state.set_pending_profile(duet);
    turn(1s);
  }
}

TEST_F(LoopTest, SavesAReplacedPairingCode) {
  target_found_ = true;
  start(hub::SerialTarget{});
  state.service()->pending_code = "ABCD2345";
  turn();
  EXPECT_EQ(read_file(data.path() / "code"), "ABCD2345\n");

  HubState lone("Vemro Link", "Vemro Link", true, 1);
  std::vector<std::string> printed;
  MachineLoop without_folder(
      lone, hub::SerialTarget{}, named("Atelier"), {}, [&](std::string_view line) { printed.emplace_back(line); },
      machines.access());
  lone.service()->pending_code = "ABCD2345";
  without_folder.turn(origin);
  // The code is dealt with before the machine is tried, so its line comes ahead of any line about
  // the connection.
  EXPECT_EQ(printed.front(), "pairing code not kept: no state folder available");
}

TEST_F(LoopTest, ShutsTheLinkDownWhenItEnds) {
  auto& loop = start();
  turn();
  const auto link = state.current_link();
  ASSERT_NE(link, nullptr);
  loop.finish();
  EXPECT_FALSE(link->is_open());
  EXPECT_EQ(state.current_link(), nullptr);
  // An ending asked for by the hub is not a loss, so no error is left in the machine object.
  EXPECT_EQ(state.live()->machine()["error"], nullptr);
}

}  // namespace
}  // namespace vemro::supervision
