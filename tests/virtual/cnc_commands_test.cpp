/*
 * The tests talk to a simulated GRBL controller as a host does: text goes in through input or
 * send, run_for lets simulated time pass, and take_output hands over and empties the collected
 * answers, which are mostly compared byte for byte. After that they look straight into the
 * simulator's fields (planner, position, settings, card job) to see what a command really did.
 * Every test builds its own simulator, but the lines inside a test build on each other: modes,
 * alarms, offsets and undrained output carry over to the next step, so reordering them changes the
 * expected texts.
 */
#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "virtual/cnc_sim.hpp"

namespace vemro::virt {
namespace {

using testing::kForever;
using testing::LineAnswer;
using testing::plain_setup;
using testing::quiet_sim;
using testing::router_setup;
using testing::send;

// Five line-end characters come in but three answers go out, so an answer is not tied to each
// line-end byte. Comment and blank lines are still acknowledged, because a host counts answers to
// know what has been consumed. Just G0X-1 has code left after cleaning, hence a lines_executed of
// 1.
TEST(CncLineExecutor, OneAnswerPerLine) {
  CncSim sim = quiet_sim(plain_setup());
  sim.input("G0X-1\r\n(comment only)\n\n  \n");
  sim.run_for(kForever);
  EXPECT_EQ(sim.take_output(), "ok\r\nok\r\nok\r\n");
  EXPECT_EQ(sim.lines_executed, 1u);
}

TEST(CncLineExecutor, LineLengthLimit) {
  CncSim sim = quiet_sim(plain_setup());
  // Comments and blanks do not count.
  std::string line79 = "(" + std::string(40, 'c') + ") G0 X-" + std::string(74, '0') + "1";
  // The cleaned line is "G0X-" (4) + 74 zeros + "1" = 79 characters, the longest accepted; 75
  // zeros make 80 and draw error 11. The refused line still counts in lines_executed.
  ASSERT_EQ(cnc::clean_line(line79).size(), 79u);
  EXPECT_EQ(send(sim, line79), "ok\r\n");
  EXPECT_EQ(send(sim, "G0X-" + std::string(75, '0') + "1"), "error:11\r\n");
  EXPECT_EQ(sim.lines_executed, 2u);
}

TEST(CncLineExecutor, MotionWaitsForAPlannerSlotButDollarLinesDoNot) {
  CncSim sim = quiet_sim(plain_setup());
  // Sets the feed without queuing a block, so the fifteen moves that follow fill the fifteen
  // planner slots exactly.
  sim.input("G1F100\n");
  for (int i = 1; i <= 15; ++i) sim.input("X-" + std::to_string(i) + "\n");
  // Zero time lets the lines execute while nothing moves, so no slot is freed.
  sim.run_for(0);
  EXPECT_EQ(sim.planner.size(), 15u);
  sim.take_output();
  sim.input("$G\nX-16\n");
  sim.run_for(0);
  EXPECT_EQ(sim.take_output(), "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F100 S0]\r\nok\r\n");
  EXPECT_EQ(sim.rx.view(), "X-16\n");  // waits for a slot, unanswered
  sim.input("M5\n");                   // then for the planner to empty
  sim.run_for(kForever);
  EXPECT_EQ(sim.take_output(), "ok\r\nok\r\n");
  EXPECT_TRUE(sim.planner.empty());
  EXPECT_EQ(sim.position[0], -16);
}

// The steps form one chain: Alarm, unlock, check mode, then the reset that ends it. $$ works in
// Alarm but not in check mode, while $G and $ work in check mode too.
TEST(CncLineExecutor, StateRules) {
  CncSim sim = quiet_sim(router_setup());  // Alarm
  EXPECT_EQ(send(sim, "G0X-1"), "error:9\r\n");
  EXPECT_EQ(send(sim, "$$").substr(0, 7), "$0=10\r\n");
  EXPECT_EQ(send(sim, "$C"), "error:8\r\n");
  EXPECT_EQ(send(sim, "$X"), "[MSG:Caution: Unlocked]\r\nok\r\n");
  // Nothing is locked any more, so the answer comes without the message.
  EXPECT_EQ(send(sim, "$X"), "ok\r\n");
  EXPECT_EQ(send(sim, "$C"), "[MSG:Enabled]\r\nok\r\n");
  EXPECT_EQ(send(sim, "$$"), "error:8\r\n");
  EXPECT_EQ(send(sim, "$G").substr(0, 4), "[GC:");
  EXPECT_EQ(send(sim, "$"), "[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]\r\nok\r\n");
  EXPECT_EQ(send(sim, "G0X-10"), "ok\r\n");  // checked, not moved
  EXPECT_EQ(sim.position, (Vec3{0, 0, 0}));
  // Leaving check mode resets the controller, so the welcome banner follows the ok. The state is
  // then Idle, not the Alarm this setup started in.
  EXPECT_EQ(send(sim, "$C"), "[MSG:Disabled]\r\nok\r\n\r\nGrbl 1.1h ['$' for help]\r\n");
  EXPECT_EQ(sim.state, CncState::Idle);
  EXPECT_EQ(send(sim, "$Q"), "error:3\r\n");
}

TEST(CncSettingsCommand, StoresTextsAndRefusesBadValues) {
  CncSim sim = quiet_sim(plain_setup());
  // Error 3 is an unknown setting, 2 a value that is no number, 4 a negative one. $20=1 gets error
  // 10 because soft limits need homing, which is off in this setup. A sign before the number is
  // accepted, so $+1 writes setting 1, and a number too large for 32 bits is refused as unknown
  // rather than wrapped onto a real setting.
  const LineAnswer cases[] = {
      {"$110=500", "ok"},    {"$111=500.0", "ok"},          {"$11=0.01", "ok"},
      {"$999=1", "error:3"}, {"$110=abc", "error:2"},       {"$110=-1", "error:4"},
      {"$20=1", "error:10"}, {"$0=2", "error:6"},           {"$+1=30", "ok"},
      {"$=1", "error:3"},    {"$99999999999=1", "error:3"},
  };
  for (const LineAnswer& c : cases) EXPECT_EQ(send(sim, c.line), std::string(c.answer) + "\r\n") << c.line;
  // Whole-number text is kept as written, whereas a value with a decimal point is stored with
  // three decimals: 500.0 becomes 500.000 and 0.01 becomes 0.010.
  EXPECT_EQ(sim.settings.entries().at(110), "500");
  EXPECT_EQ(sim.settings.entries().at(111), "500.000");
  EXPECT_EQ(sim.settings.entries().at(11), "0.010");
  EXPECT_EQ(sim.settings.entries().at(1), "30");
}

TEST(CncSettingsCommand, ResetsRestoreBuiltInsNotTheSetUp) {
  CncSim sim = quiet_sim(router_setup());
  send(sim, "$X");
  // P2 is the second coordinate system, G55, which sits at index 1 of wcs_offsets.
  send(sim, "G10L2P2X7");
  send(sim, "G92X1");
  EXPECT_EQ(send(sim, "$RST=#"), "ok\r\n");
  EXPECT_EQ(sim.wcs_offsets[1], (Vec3{0, 0, 0}));
  EXPECT_NE(sim.g92, (Vec3{0, 0, 0}));  // G92 stays
  // $RST=# leaves the settings alone: homing is still on, as the router setup has it. $RST=$ then
  // turns it off, which shows that the built-in value is restored and not the one the simulator
  // was constructed with.
  EXPECT_EQ(sim.settings.entries().at(22), "1");
  EXPECT_EQ(send(sim, "$RST=$"), "ok\r\n");
  EXPECT_EQ(sim.settings.entries().at(22), "0");
  EXPECT_EQ(sim.settings.entries().at(130), "300.000");
}

// Blocks are checked before they are stored, so the refused G0G1 leaves $N1 empty in the listing.
// There are two blocks, 0 and 1; a higher or absent number is error 3. The text is kept without
// its blanks, and an empty value erases the block.
TEST(CncStartupBlocks, StoreListAndRefuse) {
  CncSim sim = quiet_sim(plain_setup());
  EXPECT_EQ(send(sim, "$N0=G54 G21"), "ok\r\n");
  EXPECT_EQ(send(sim, "$N1=G0G1"), "error:1\r\n");
  EXPECT_EQ(send(sim, "$N2=G20"), "error:3\r\n");
  EXPECT_EQ(send(sim, "$N=G20"), "error:3\r\n");
  EXPECT_EQ(send(sim, "$N"), "$N0=G54G21\r\n$N1=\r\nok\r\n");
  EXPECT_EQ(send(sim, "$N0="), "ok\r\n");
  EXPECT_EQ(sim.startup_lines[0], "");
}

TEST(CncInfoCommands, OffsetsAndBuildInfo) {
  // $13=1 switches reports to inches but not the reading of G-code: X25.4 is still taken as mm and
  // shown as 1.000, and the Z2.54 of tool 2 as 0.100.
  SimSetup setup = plain_setup({{13, "1"}});
  setup.atc_fitted = true;
  setup.atc_slots = 2;
  setup.sd_files = demo_sd_files();
  // The planner size comes back as the first number of the OPT line, 35 here against 15 for the
  // bare controller below.
  setup.planner_size = 35;
  CncSim sim = quiet_sim(setup);
  send(sim, "G10L2P1X25.4");  // in mm: reports are in inches
  send(sim, "G10L1P2Z2.54");
  EXPECT_EQ(send(sim, "$#"),
            "[G54:1.000,0.000,0.000]\r\n[G55:0.000,0.000,0.000]\r\n[G56:0.000,0.000,0.000]\r\n"
            "[G57:0.000,0.000,0.000]\r\n[G58:0.000,0.000,0.000]\r\n[G59:0.000,0.000,0.000]\r\n"
            "[G28:0.000,0.000,0.000]\r\n[G30:0.000,0.000,0.000]\r\n[G92:0.000,0.000,0.000]\r\n"
            "[TLO:0.000]\r\n[PRB:0.000,0.000,0.000:0]\r\n"
            "[T:1|0.000,0.000,0.000|0.000]\r\n[T:2|0.000,0.000,0.100|0.000]\r\nok\r\n");
  EXPECT_EQ(send(sim, "$I"),
            "[VER:1.1h.20190825:Vemro]\r\n[OPT:VNMH,35,128]\r\n[NEWOPT:SD,TC,ATC]\r\n"
            "[FIRMWARE:grblHAL]\r\nok\r\n");
  // Without a card and a tool changer the NEWOPT and FIRMWARE lines are gone, and $F is unknown.
  CncSim bare = quiet_sim(plain_setup());
  EXPECT_EQ(send(bare, "$I"), "[VER:1.1h.20190825:Vemro]\r\n[OPT:VNMH,15,128]\r\nok\r\n");
  EXPECT_EQ(send(bare, "$F"), "error:3\r\n");
}

// What tells a host where the machine space lies: "Z" among the build
// options where homing forces the origin (GRBL built so, grblHAL with bit 3
// of $22, which the controller reads as it answers), FluidNC's homing
// configuration read item by item.
TEST(CncInfoCommands, WhereTheMachineSpaceLies) {
  SimSetup forced = plain_setup();
  forced.grbl.homing_force_set_origin = true;
  CncSim grbl = quiet_sim(forced);
  EXPECT_EQ(send(grbl, "$I"), "[VER:1.1h.20190825:Vemro]\r\n[OPT:VNMZH,15,128]\r\nok\r\n");

  SimSetup hal = plain_setup({{22, "1"}});
  hal.grbl.grbl_hal = true;
  CncSim grbl_hal = quiet_sim(hal);
  EXPECT_EQ(send(grbl_hal, "$I"),
            "[VER:1.1h.20190825:Vemro]\r\n[OPT:VNMH,15,128]\r\n[FIRMWARE:grblHAL]\r\nok\r\n");
  // 9 is 8 + 1: homing stays on and bit 3 is added, so the Z shows up in the very next $I.
  EXPECT_EQ(send(grbl_hal, "$22=9"), "ok\r\n");
  EXPECT_TRUE(send(grbl_hal, "$I").starts_with("[VER:1.1h.20190825:Vemro]\r\n[OPT:VNMZH,15,128]\r\n"));

  // $23=3 sets bits 0 and 1, so X and Y home towards negative and Z towards positive; the
  // positive_direction answers below follow from it. Paths match in any letter case and are echoed
  // in lower case.
  SimSetup configured = plain_setup({{23, "3"}});
  configured.grbl.homing_mpos = {0, 0, -2.5};
  CncSim fluid = quiet_sim(configured);
  fluid.set_banner(std::string(CncSim::kFluidNcBanner));
  const LineAnswer reads[] = {
      {"$/axes/x/homing/mpos_mm", "$/axes/x/homing/mpos_mm=0.000\r\nok\r\n"},
      {"$/axes/z/homing/mpos_mm", "$/axes/z/homing/mpos_mm=-2.500\r\nok\r\n"},
      {"$/Axes/Y/Homing/Positive_Direction", "$/axes/y/homing/positive_direction=false\r\nok\r\n"},
      {"$/axes/z/homing/positive_direction", "$/axes/z/homing/positive_direction=true\r\nok\r\n"},
      {"$/axes/a/homing/mpos_mm", "error:3\r\n"},
      {"$/axes/x/max_rate_mm_per_min", "error:3\r\n"},
  };
  for (const auto& [line, answer] : reads) EXPECT_EQ(send(fluid, line), answer) << line;
  // Only FluidNC has them.
  EXPECT_EQ(send(grbl, "$/axes/x/homing/mpos_mm"), "error:3\r\n");
}

// FluidNC's numbered settings are views of its configuration file: a write
// is refused (error 162) and changes nothing, on every one of them.
TEST(CncSettingsCommand, FluidNcKeepsItsSettingsInItsConfigurationFile) {
  CncSim sim = quiet_sim(plain_setup());
  sim.set_banner(std::string(CncSim::kFluidNcBanner));
  for (const std::string_view line : {"$100=80", "$110=5000", "$22=1", "$130=250.5"}) {
    EXPECT_EQ(send(sim, line), "error:162\r\n") << line;
  }
  // The values are still those of the setup, not the 80 and 1 just written.
  EXPECT_EQ(sim.setting_value(100), 800);
  EXPECT_EQ(sim.setting_value(22), 0);
  EXPECT_EQ(send(sim, "$999=1"), "error:3\r\n");  // unknown before read-only
}

TEST(CncJog, ChecksAndQueues) {
  // Soft limits ($20) go together with homing ($22), and with homing on the controller has to be
  // unlocked before it jogs.
  CncSim sim = quiet_sim(plain_setup({{22, "1"}, {20, "1"}}));
  send(sim, "$X");
  // Error 22 is a missing feed, 26 a missing axis, 16 a word that has no place in a jog or lacks
  // its number, 15 a target outside the travel. From X0 the machine space runs down to -300, so
  // both X10 and a relative -301 fall outside. None of the refused lines may leave a block behind.
  const LineAnswer cases[] = {
      {"$J=X-10", "error:22"},        {"$J=F100", "error:26"},         {"$J=G1X-1F100", "error:16"},
      {"$J=X-1S100F100", "error:16"}, {"$J=X-1F100M3", "error:16"},    {"$J=X1Y", "error:16"},
      {"$J=X10F100", "error:15"},     {"$J=G91X-301F100", "error:15"},
  };
  for (const LineAnswer& c : cases) EXPECT_EQ(send(sim, c.line), std::string(c.answer) + "\r\n") << c.line;
  EXPECT_TRUE(sim.planner.empty());

  EXPECT_EQ(send(sim, "$J=G20G91X-1F10"), "ok\r\n");
  EXPECT_NEAR(sim.position[0], -25.4, 1e-9);
  EXPECT_TRUE(sim.metric);  // the jog's units do not stay
  EXPECT_TRUE(sim.absolute);
  EXPECT_EQ(sim.trace.back().kind, TraceKind::Jog);
}

TEST(CncJog, CancelRemovesOnlyJogBlocks) {
  CncSim sim = quiet_sim(plain_setup());
  sim.input("$J=X-50F600\n$J=X-60F600\n");
  // F600 is 10 mm/s, so after 100 ms the first jog has covered 1 mm at most and both blocks are
  // still queued.
  sim.run_for(100);
  ASSERT_EQ(sim.state, CncState::Jog);
  ASSERT_EQ(sim.planner.size(), 2u);
  // A program block behind the jog (as another board might queue it).
  sim.planner.push_back(MotionBlock::make({-60, 0, 0}, {-70, 0, 0}, 600, BlockKind::Feed));
  size_t traced = sim.trace.end_index();
  double cut_at = sim.position[0];
  // The cancel byte acts inside input itself, so no run_for is needed before the checks. It writes
  // no answer: the two oks at the end belong to the jog lines.
  sim.input("\x85");
  EXPECT_EQ(sim.state, CncState::Idle);
  ASSERT_EQ(sim.planner.size(), 1u);
  EXPECT_EQ(sim.planner.front().kind, BlockKind::Feed);
  EXPECT_EQ(sim.position[0], cut_at);
  EXPECT_EQ(sim.planned_end, sim.position);
  EXPECT_EQ(sim.trace.end_index(), traced + 1);  // the partial jog is traced
  EXPECT_EQ(sim.take_output(), "ok\r\nok\r\n");
}

TEST(CncSdCard, RunsADemoFileWithoutAnswers) {
  SimSetup setup = plain_setup();
  setup.sd_files = demo_sd_files();
  CncSim sim = quiet_sim(setup);
  EXPECT_EQ(send(sim, "$F"), "[FILE:/essai-carte-sd.nc|SIZE:136]\r\n[FILE:/grand-carre.nc|SIZE:136]\r\nok\r\n");
  EXPECT_EQ(send(sim, "$F=nothing.nc"), "error:3\r\n");
  // The name is found despite the leading blank and the different letter case; the job then
  // carries the name as the card lists it.
  sim.input("$F= /Essai-Carte-SD.NC\n");
  sim.run_for(0);
  EXPECT_EQ(sim.take_output(), "ok\r\n");
  sim.run_for(10);
  ASSERT_TRUE(sim.sd_job);
  EXPECT_EQ(sim.sd_job->name, "/essai-carte-sd.nc");
  EXPECT_EQ(send(sim, "G0X1"), "error:8\r\n");  // the card owns the machine
  sim.run_for(kForever);
  EXPECT_FALSE(sim.sd_job);
  // The lines of the file ran without a single ok, which a host would otherwise take for answers
  // to its own lines.
  EXPECT_EQ(sim.take_output(), "");
  EXPECT_EQ(sim.position, (Vec3{0, 0, 5}));
  EXPECT_EQ(sim.spindle_dir, 0);
}

// The FluidNC kind is the same core under FluidNC's banner: its build
// information has no grblHAL lines, and its card answers FluidNC's commands.
TEST(CncSdCard, FluidNcListsAndRunsItsCardWithItsOwnCommands) {
  SimSetup setup = plain_setup();
  setup.sd_files = demo_sd_files();
  CncSim grbl = quiet_sim(setup);
  EXPECT_EQ(send(grbl, "$SD/List"), "error:3\r\n");
  // Both simulators hold the same card; the banner alone makes this one accept the $SD commands.
  CncSim sim = quiet_sim(setup);
  sim.set_banner(std::string(CncSim::kFluidNcBanner));
  EXPECT_EQ(send(sim, "$I"), "[VER:3.7.8 FluidNC v3.7.8:]\r\n[OPT:VNMH,15,128]\r\nok\r\n");
  EXPECT_EQ(send(sim, "$SD/List"),
            "[FILE:/sd/essai-carte-sd.nc|SIZE:136]\r\n[FILE:/sd/grand-carre.nc|SIZE:136]\r\nok\r\n");
  // The listing puts /sd before the names, but a file is run by its path on the card.
  sim.input("$SD/Run=/grand-carre.nc\n");
  sim.run_for(0);
  EXPECT_EQ(sim.take_output(), "ok\r\n");
  ASSERT_TRUE(sim.sd_job);
  EXPECT_EQ(sim.sd_job->name, "/grand-carre.nc");
}

TEST(CncSdCard, AFailingLineStopsTheJob) {
  SimSetup setup = plain_setup();
  setup.sd_files = {{"bad.nc", "G0X-1\nG1X-2\nG0X-3\n"}};
  CncSim sim = quiet_sim(setup);
  // The ok answers $F itself. G1X-2 then fails for lack of a feed (error 22), and the third line
  // is not run, so X stays at -1 instead of going to -3.
  EXPECT_EQ(send(sim, "$F=bad.nc"), "ok\r\n[MSG:SD card job stopped: error 22]\r\n");
  EXPECT_FALSE(sim.sd_job);
  EXPECT_EQ(sim.position[0], -1);
}

}  // namespace
}  // namespace vemro::virt
