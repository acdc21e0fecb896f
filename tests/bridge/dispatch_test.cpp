/*
 * Checks which firmware families get a translator when a machine is built with for_firmware, and
 * what happens to it when the options change. The last test passes a job through the board file
 * tools and back out of the stream splitter.
 */
#include "bridge/dispatch.hpp"

#include <gtest/gtest.h>

#include "bridge/stream_splitter.hpp"
#include "machine/machine.hpp"
#include "machine/machine_options.hpp"

namespace vemro::bridge {
namespace {

TEST(Dispatch, GrblAndDuetMachinesHoldNoTranslator) {
  for (const auto family : {machine::FirmwareFamily::Grbl, machine::FirmwareFamily::Duet}) {
    EXPECT_EQ(for_firmware(family), nullptr);
    machine::MachineOptions options;
    options.firmware_family = family;
    machine::Machine driver(options, &for_firmware);
    EXPECT_FALSE(driver.has_bridge());
  }
}

TEST(Dispatch, MarlinMachinesTranslateAndKeepTheirTranslatorForTheSameFamily) {
  machine::MachineOptions options;
  options.firmware_family = machine::FirmwareFamily::Marlin;
  machine::Machine driver(options, &for_firmware);
  ASSERT_TRUE(driver.has_bridge());
  driver.on_link_open(0);
  driver.tick(0);
  // The number after the star is the XOR of the bytes before it, here 125 for "N0 M110 N0".
  EXPECT_EQ(driver.flush_output(), "N0 M110 N0*125\n");
  driver.set_options(options);  // same family: the handshake is not started again
  driver.tick(1);
  EXPECT_EQ(driver.flush_output(), "");
  // A change of family takes effect on the existing machine: going to Grbl drops the translator.
  options.firmware_family = machine::FirmwareFamily::Grbl;
  driver.set_options(options);
  EXPECT_FALSE(driver.has_bridge());
}

TEST(Dispatch, SmoothiewareMachinesTranslate) {
  machine::MachineOptions options;
  options.firmware_family = machine::FirmwareFamily::Smoothieware;
  machine::Machine driver(options, &for_firmware);
  EXPECT_TRUE(driver.has_bridge());
}

TEST(Dispatch, BoardFileToolsFrameTheJobForTheSplitter) {
  const auto tools = board_file_tools();
  ASSERT_TRUE(tools);
  StreamSplitter splitter;
  // "Y2" relies on the G1 of the line before, so it must come back as "G1 Y2", under the same file
  // name.
  const auto items = splitter.split(tools.encode_file_frame("a.gcode", tools.make_motion_explicit("G1 X1\nY2\n")));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(*items[0].as<StreamItem::File>(), (StreamItem::File{"a.gcode", "G1 X1\nG1 Y2\n"}));
}

}  // namespace
}  // namespace vemro::bridge
