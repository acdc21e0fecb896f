// The state folder as a user meets it from outside: a second hub started
// on it, files damaged between starts or made unreadable while the hub
// runs. Whatever the hub cannot read is kept and told to the devices.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hub_process.hpp"
#include "paired_device.hpp"

namespace vemro::hub {
namespace {

using nlohmann::json;
using testing::Finished;
using testing::kEnglish;
using testing::PairedDevice;
using testing::RunningHub;
using testing::TempFolder;
namespace fs = std::filesystem;

// Binary mode keeps the comparison byte for byte. A path that cannot be opened reads as an empty
// string, so a match with non-empty bytes also shows that the file is there.
std::string kept_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The texts of the "state_file" events that the device sees.
std::vector<std::string> state_file_texts(const PairedDevice& device) {
  std::vector<std::string> texts;
  // Counting from 0 asks for the events from the start, so a repeated call returns the earlier
  // texts again and the list can be compared with everything told so far.
  const json view = device.get("/hub/v1/view?since=0");
  for (const json& event : view["events"]) {
    if (event["kind"] == "state_file") texts.push_back(event["text"].get<std::string>());
  }
  return texts;
}

TEST(StateFolder, ASecondHubOnAFolderInUseRefusesToStartAndLeavesTheRunningJobAlone) {
  TempFolder data;
  std::uint16_t first_port = 0;
  {
    RunningHub first({"--virtuelle", "--donnees", data.path().string()}, kEnglish);
    ASSERT_TRUE(first.started());
    first_port = first.port();
    const PairedDevice device(first, "tab");
    // The board must have reported a state before the unlock is sent, and be idle before the job
    // is: each wait guards the request after it.
    device.status_until([](const json& s) { return s["link"] == "connected" && s["state"].is_string(); });
    (void)device.call("unlock");
    device.status_until([](const json& s) { return s["state"] == "idle"; });
    // A relative move of 40 mm at 60 mm/min takes 40 s at its programmed feed, long enough for the
    // job to be still under way when the second hub tries the folder.
    ASSERT_EQ(device.send("POST", "/hub/v1/jobs", R"({"file":"long.nc","gcode":"G21 G91\nG1 X40 F60\n"})").status,
              202);
    const json asked = json::parse(device.call("ask", {{"action", "start_job"}}).body)["result"];
    ASSERT_EQ(device.send("POST", "/hub/v1/jobs/1/start", json{{"confirmation", asked["id"]}}.dump()).status, 200);
    device.status_until([](const json& s) { return s["job"].is_object(); });

    const Finished second = testing::run_hub({"--virtuelle", "--donnees", data.path().string(), "--ecoute", "0",
                                              "--sans-annonce", "--langue", "en"});
    EXPECT_EQ(second.status, 1);
    // The pid and port belong to the first process, so the second has to learn them from outside
    // its own data.
    EXPECT_EQ(second.err, data.path().string() + ": state folder already in use by another Vemro Link (pid " +
                              std::to_string(first.pid()) + ", port " + std::to_string(first_port) +
                              "); this one does not start\n");
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(device.status()["job"].is_object());
    const std::string journal = kept_bytes(data.path() / "journal" / "usinages.jsonl");
    // The start is on record. An "interrupted" entry would mean that the second hub had taken the
    // live job for one cut short.
    EXPECT_NE(journal.find("\"start\""), std::string::npos) << journal;
    EXPECT_EQ(journal.find("interrupted"), std::string::npos) << journal;
  }
  // The first hub was killed holding the folder: the next one starts.
  RunningHub next({"--donnees", data.path().string()}, kEnglish);
  EXPECT_TRUE(next.started());
}

TEST(StateFolder, EveryDamagedMachineFileIsKeptAndToldToTheDevices) {
  TempFolder data;
  const fs::path file = data.path() / "machine.json";
  struct Start {
    std::string_view bytes;
    std::string_view copy;
  };
  // Both rounds share one folder. In the second, machine.illisible is already taken by the first
  // copy, so the next copy must get the number 2 and leave the earlier one alone.
  for (const Start start : {Start{"{\"name\":", "machine.illisible"}, Start{"garbage", "machine-2.illisible"}}) {
    data.write("machine.json", start.bytes);
    RunningHub hub({"--donnees", data.path().string()}, kEnglish);
    ASSERT_TRUE(hub.started());
    const std::string told = file.string() + ": unreadable machine file \u2014 set aside as " +
                             (data.path() / start.copy).string();
    // The device is paired only after the start, so the event has to outlast the moment it was
    // raised. Comparing the whole list also shows that the file is told once.
    EXPECT_EQ(state_file_texts(PairedDevice(hub, "tab")), std::vector<std::string>{told});
    EXPECT_NE(hub.wait_for_output(told).find(told), std::string::npos);
  }
  EXPECT_EQ(kept_bytes(data.path() / "machine.illisible"), "{\"name\":");
  EXPECT_EQ(kept_bytes(data.path() / "machine-2.illisible"), "garbage");
}

TEST(StateFolder, AMachineFileThatCannotBeReadIsNeverReplacedByDefaultsOrASave) {
  TempFolder data;
  const fs::path file = data.path() / "machine.json";
  // A folder stands in its place: no read of it can succeed.
  data.write("machine.json/zones", "keep-out");
  const Finished refused = testing::run_hub({"--donnees", data.path().string(), "--ecoute", "0", "--sans-annonce"},
                                            {"LANG=fr_FR.UTF-8"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, file.string() +
                             " : lecture impossible (not a regular file) — le hub ne démarre pas sans le profil de "
                             "machine qu'il contient (zones interdites, positions, macros) : rendez-le lisible, ou "
                             "déplacez-le pour démarrer avec le profil par défaut\n");
  // The refused start must leave the obstacle as found, neither moved aside nor replaced by a
  // default profile.
  EXPECT_EQ(kept_bytes(file / "zones"), "keep-out");

  // It becomes unreadable while the hub runs: the save sets it aside.
  fs::remove_all(file);
  // With nothing at that path the hub starts normally and holds its profile in memory, which is
  // why the device can still fetch it once the path is blocked again.
  RunningHub hub({"--donnees", data.path().string()}, kEnglish);
  ASSERT_TRUE(hub.started());
  data.write("machine.json/zones", "keep-out");
  const PairedDevice device(hub, "tab");
  json profile = device.get("/hub/v1/profile");
  profile["name"] = "Atelier";
  // 202 only says that the profile was accepted. The save comes later, so the files are not looked
  // at until the line with the new name is printed.
  ASSERT_EQ(device.send("PUT", "/hub/v1/profile", profile.dump()).status, 202);
  const std::string told = file.string() + ": cannot be read (not a regular file) \u2014 set aside as " +
                           (data.path() / "machine.illisible").string();
  hub.wait_for_output("machine profile: \u201cAtelier\u201d");
  EXPECT_EQ(state_file_texts(device), std::vector<std::string>{told});
  // The obstacle is moved whole, contents included, and a readable file with the new profile then
  // takes its place.
  EXPECT_EQ(kept_bytes(data.path() / "machine.illisible" / "zones"), "keep-out");
  EXPECT_NE(kept_bytes(file).find("\"Atelier\""), std::string::npos);
}

TEST(StateFolder, EveryDamagedCounterFileIsKeptAndTheCountersHeldSurviveADeletedFolder) {
  TempFolder data;
  RunningHub hub({"--virtuelle", "--donnees", data.path().string()}, kEnglish);
  ASSERT_TRUE(hub.started());
  const PairedDevice device(hub, "tab");
  device.status_until([](const json& s) { return s["link"] == "connected"; });
  const auto apply = [&](const json& action) {
    return json::parse(device.call("usage_apply", action).body, nullptr, false)["result"];
  };
  ASSERT_EQ(apply({{"action", "set_start"}, {"machine_h", 12}, {"spindle_h", 3}})["machine_h"], 12.0);
  const fs::path counters = data.path() / "Compteurs";
  const fs::path file = counters / "machine.json";
  ASSERT_TRUE(fs::is_regular_file(file));
  std::vector<std::string> told;
  // Each damaged file holds the name its copy is expected to get, so a copy overwritten by the
  // next round would show the wrong text.
  for (const std::string_view copy : {"machine.illisible", "machine-2.illisible"}) {
    data.write("Compteurs/machine.json", copy);
    (void)apply({{"action", "add_time"}, {"machine_s", 1}, {"spindle_s", 0}});
    EXPECT_EQ(kept_bytes(counters / copy), copy);
    told.push_back("unreadable counter file set aside as " + (counters / copy).string() +
                   "; the counters start afresh");
  }
  // Set again because the damaged files made the counters start afresh: the removal of the folder
  // must find known values in memory.
  ASSERT_EQ(apply({{"action", "set_start"}, {"machine_h", 12}, {"spindle_h", 3}})["machine_h"], 12.0);
  fs::remove_all(counters);
  // 12 h held plus 3600 s makes 13 h. Counters started afresh would give 1 h.
  EXPECT_EQ(apply({{"action", "add_time"}, {"machine_s", 3600}, {"spindle_s", 0}})["machine_h"], 13.0);
  told.push_back("counter file " + file.string() +
                 " gone (state folder deleted?): made again from the counters the hub held");
  // The link's events reach the view with the main loop's next turn.
  std::vector<std::string> seen = state_file_texts(device);
  // At most 750 pauses of 10 ms, so 7.5 s plus the time of the requests. The loop stops on the
  // count alone; the comparison after it checks texts and order.
  for (int polls = 0; seen.size() < told.size() && polls < 750; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = state_file_texts(device);
  }
  EXPECT_EQ(seen, told);
}

TEST(StateFolder, ADamagedPairingCodeIsKeptAndTold) {
  TempFolder data;
  data.write("code", "ABCD234O\n");
  RunningHub hub({"--donnees", data.path().string()}, kEnglish);
  // A damaged code does not stop the start, unlike a machine file that cannot be read: the hub
  // replaces it with a new code, and the device below can still pair.
  ASSERT_TRUE(hub.started());
  EXPECT_EQ(kept_bytes(data.path() / "code.illisible"), "ABCD234O\n");
  const std::string told = (data.path() / "code").string() + ": not a valid pairing code \u2014 set aside as " +
                           (data.path() / "code.illisible").string() + "; new pairing code: pair the devices again";
  EXPECT_EQ(state_file_texts(PairedDevice(hub, "tab")), std::vector<std::string>{told});
  EXPECT_NE(hub.wait_for_output(told).find(told), std::string::npos);
}

}  // namespace
}  // namespace vemro::hub
