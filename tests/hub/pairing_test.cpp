#include "hub/pairing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hub/paired_clients.hpp"
#include "hub/sip_hash.hpp"
#include "server/access.hpp"

namespace vemro::hub {
namespace {

// Steady milliseconds at which the checks run.
constexpr std::int64_t kNowMs = 1'000'000;

TEST(Pairing, MakesCodesFromRandomBytes) {
  EXPECT_EQ(pairing::new_code(std::array<std::uint8_t, 8>{0, 30, 31, 255, 247, 248, 8, 9}).code, "2Z29Z2AB");
  EXPECT_EQ(pairing::new_code(std::array<std::uint8_t, 3>{1, 2, 3}).code, "34522222");
  EXPECT_EQ(pairing::seed_bytes(0x0807060504030201ULL), (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(pairing::draw_seed(), pairing::draw_seed());
}

TEST(Pairing, SipHashMatchesThePublishedVector) {
  std::array<std::uint8_t, 15> message{};
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ((sip_hash<2, 4>(0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL, message)), 0xa129ca6149be45e5ULL);
}

TEST(Pairing, TellsValidCodes) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {{"ABCD2345", true},   {" abcd2345\r\n", true}, {"ABCD234O", false}, {"ABCD2340", false},
                        {"ABCD23456", false}, {"ABCD234", false},      {"ABCD 345", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(pairing::is_valid_code(c.text), c.valid) << c.text;

  PairingCode code{"ZZZZZZZZ", {}};
  EXPECT_TRUE(code.adopt("  abcd2345\n"));
  EXPECT_EQ(code.code, "ABCD2345");
  EXPECT_FALSE(code.adopt("ABCDEFGO"));
  EXPECT_EQ(code.code, "ABCD2345");
}

TEST(Pairing, ChecksTheAuthorizationForms) {
  struct Case {
    std::optional<std::string> header;
    bool accepted;
  };
  const Case cases[] = {
      {"Bearer ABCD2345", true},   {"bearer abcd2345", true},
      {"Bearer  ABCD2345 ", true}, {" Bearer AbCd2345", true},
      {"BEARER ABCD2345", false},  {"ABCD2345", false},
      {"Bearer\tABCD2345", false}, {"Bearer ABCD234", false},
      {"Bearer ", false},          {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    PairingCode code{"ABCD2345", {}};
    const PairingCheck check = pairing::check_authorization(code, "10.0.0.1", c.header, kNowMs);
    EXPECT_EQ(check.outcome == PairingCheck::Outcome::Accepted, c.accepted) << c.header.value_or("(none)");
    EXPECT_EQ(code.failures.empty(), c.accepted) << c.header.value_or("(none)");
  }
}

// Runs the checks at kNowMs and gives the last one.
PairingCheck run(PairingCode& code, const std::vector<std::pair<const char*, bool>>& checks) {
  PairingCheck last;
  for (const auto& [peer, right] : checks) {
    const auto header = right ? std::optional<std::string>("Bearer " + code.code) : std::nullopt;
    last = pairing::check_authorization(code, peer, header, kNowMs);
  }
  return last;
}

std::vector<std::pair<const char*, bool>> times(int count, const char* peer, bool right) {
  return std::vector<std::pair<const char*, bool>>(static_cast<std::size_t>(count), {peer, right});
}

TEST(Pairing, MakesAnAddressWaitAfterEightWrongCodesInARow) {
  using Outcome = PairingCheck::Outcome;
  PairingCode code{"ABCD2345", {}};
  EXPECT_EQ(run(code, times(7, "a", false)).outcome, Outcome::Refused);
  const PairingCheck eighth = pairing::check_authorization(code, "a", std::nullopt, kNowMs);
  EXPECT_EQ(eighth.outcome, Outcome::Refused);
  EXPECT_EQ(eighth.wait_s, 1u);
  EXPECT_EQ(eighth.began_waiting_after, 8u);
  EXPECT_EQ(code.code, "ABCD2345");

  // While it waits, even the right code is not heard from that address;
  // another address is.
  const std::optional<std::string> right = "Bearer ABCD2345";
  const PairingCheck waiting = pairing::check_authorization(code, "a", right, kNowMs + 500);
  EXPECT_EQ(waiting.outcome, Outcome::Waiting);
  EXPECT_EQ(waiting.wait_s, 1u);
  EXPECT_FALSE(waiting.right_code);
  EXPECT_EQ(pairing::wait_left(code, "a", kNowMs + 500), 1u);
  EXPECT_EQ(pairing::wait_left(code, "b", kNowMs + 500), 0u);
  EXPECT_EQ(pairing::check_authorization(code, "b", right, kNowMs + 500).outcome, Outcome::Accepted);

  // Each wrong code after a wait starts one twice as long, up to the last.
  std::int64_t now = kNowMs + 1000;
  for (const std::uint32_t expected : {2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 300u, 300u}) {
    const PairingCheck wrong = pairing::check_authorization(code, "a", std::nullopt, now);
    EXPECT_EQ(wrong.outcome, Outcome::Refused);
    EXPECT_EQ(wrong.wait_s, expected);
    EXPECT_EQ(wrong.began_waiting_after, 0u);  // told once, when the first wait began
    EXPECT_EQ(pairing::check_authorization(code, "a", right, now + 1000 * expected - 1).outcome, Outcome::Waiting);
    now += 1000 * std::int64_t{expected};
  }
  // The right code once the wait is over clears the address.
  EXPECT_EQ(pairing::check_authorization(code, "a", right, now).outcome, Outcome::Accepted);
  EXPECT_EQ(pairing::check_authorization(code, "a", std::nullopt, now).wait_s, 0u);

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, bool>> checks;
    std::uint32_t wait_s;
  };
  auto then = [](auto a, const auto& b) {
    for (const auto& check : b) a.push_back(check);
    return a;
  };
  const Case cases[] = {
      {"7 wrong, 1 right, 7 wrong", then(then(times(7, "a", false), times(1, "a", true)), times(7, "a", false)), 0},
      {"another peer's success does not clear",
       then(then(times(7, "a", false), times(1, "b", true)), times(1, "a", false)), 1},
      {"failures of two peers do not add up", then(times(7, "a", false), times(7, "b", false)), 0},
  };
  for (const auto& c : cases) {
    PairingCode fresh{"ABCD2345", {}};
    const PairingCheck last = run(fresh, c.checks);
    EXPECT_EQ(last.outcome, PairingCheck::Outcome::Refused) << c.name;
    EXPECT_EQ(last.wait_s, c.wait_s) << c.name;
  }
}

// While an address waits, the code of every emergency stop is still
// checked: however many stops come from there, without a code or with a
// wrong one, the right one lets its stop through. No stop changes the wait,
// so the outcome tells a guesser nothing of the code it sent.
TEST(Pairing, ChecksEveryStopWhileAnAddressWaitsAndNoneChangesTheWait) {
  using Outcome = PairingCheck::Outcome;
  PairingCode code{"ABCD2345", {}};
  const std::optional<std::string> right = "Bearer ABCD2345";
  const std::optional<std::string> wrong = "Bearer 22222222";
  run(code, times(8, "a", false));  // waits 1 s from kNowMs

  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool stop;
    bool right_code;
  };
  const Case cases[] = {
      {"right code, not a stop", right, false, false},
      {"stop without a code", std::nullopt, true, false},
      {"stop with a wrong code", wrong, true, false},
      {"stop with the right code", right, true, true},
  };
  // Twenty rounds within the wait's one second: far more than a flood
  // that had to share a few checks a second would leave to the pendant.
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : cases) {
      const PairingCheck check = pairing::check_authorization(code, "a", c.header, kNowMs + 10 + 40 * round, c.stop);
      EXPECT_EQ(check.outcome, Outcome::Waiting) << c.name;
      EXPECT_EQ(check.right_code, c.right_code) << c.name;
      EXPECT_EQ(check.wait_s, 1u) << c.name;
    }
  }
  // The wait ends when it would have: the next wrong code starts the
  // second wait, 2 s, as if no stop had come.
  EXPECT_EQ(pairing::wait_left(code, "a", kNowMs + 999), 1u);
  EXPECT_EQ(pairing::wait_left(code, "a", kNowMs + 1000), 0u);
  EXPECT_EQ(pairing::check_authorization(code, "a", wrong, kNowMs + 1000, true).wait_s, 2u);
}

TEST(Pairing, ForgetsTheQuietestPeerBeyondItsLimit) {
  PairingCode code{"ABCD2345", {}};
  run(code, times(7, "steady", false));
  for (std::size_t i = 0; i < PairingCode::kMaxTrackedPeers + 10; ++i) {
    pairing::check_authorization(code, "peer" + std::to_string(i), std::nullopt, kNowMs);
  }
  EXPECT_EQ(code.failures.size(), PairingCode::kMaxTrackedPeers);
  EXPECT_EQ(run(code, times(1, "steady", false)).wait_s, 1u);
}

// A front-end that sends a new device id with every request keeps the list
// bounded: past its bound the device seen longest ago is forgotten, and an
// address that holds its share forgets its own, not another's.
TEST(PairedClients, RemembersTheDevicesSeenLatestWithinTheirBounds) {
  using clients::PairedClients;
  PairedClients list;
  EXPECT_EQ(list.record({"pendant", "Pendant", "10.0.0.1"}, 0), PairedClients::Recorded::New);
  // One address sends a new device id each time.
  for (int i = 1; i <= 40; ++i) {
    const auto recorded = list.record({"careless" + std::to_string(i), "Studio", "10.0.0.2"}, i);
    EXPECT_EQ(recorded, i <= 32 ? PairedClients::Recorded::New : PairedClients::Recorded::Replacing) << i;
  }
  EXPECT_EQ(list.size(), 1 + clients::kMostDevicesPerAddress);
  EXPECT_NE(list.find("pendant"), nullptr);
  EXPECT_EQ(list.find("careless8"), nullptr);
  EXPECT_NE(list.find("careless9"), nullptr);
  // Many addresses: the device seen longest ago goes first, whichever.
  list.record({"pendant", "Pendant", "10.0.0.1"}, 1000);
  for (int i = 0; i < 400; ++i) {
    list.record({"crowd" + std::to_string(i), "Crowd", "10.0.1." + std::to_string(i % 40)}, 2000 + i);
  }
  EXPECT_EQ(list.size(), clients::kMostDevices);
  EXPECT_EQ(list.find("careless40"), nullptr);
  ASSERT_NE(list.find("crowd399"), nullptr);
  EXPECT_EQ(list.find("crowd399")->peer, "10.0.1.39");
  EXPECT_EQ(list.find("crowd143"), nullptr);
  // The pendant, quiet since, went with them; seen again, it takes the
  // place of the device seen longest ago, and is not told as new.
  EXPECT_EQ(list.find("pendant"), nullptr);
  EXPECT_EQ(list.record({"pendant", "Pendant", "10.0.0.1"}, 3000), PairedClients::Recorded::Replacing);
  EXPECT_EQ(list.find("crowd144"), nullptr);
  EXPECT_NE(list.find("pendant"), nullptr);
  // The job's owner stays, however many newcomers its address sends.
  for (int i = 0; i < 100; ++i)
    list.record({"careless-again" + std::to_string(i), "Studio", "10.0.0.1"}, 3000, "pendant");
  EXPECT_NE(list.find("pendant"), nullptr);
  list.record({"pendant", "Pendant", "10.0.0.1"}, 3000);
  // A device that moves to another address counts there.
  list.record({"crowd399", "Crowd", "10.0.0.1"}, 3001);
  EXPECT_EQ(list.find("crowd399")->peer, "10.0.0.1");
  list.expire(3000 + clients::kExpirySeconds);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().device_id, "crowd399");
}

TEST(Access, TellsLocalPeers) {
  for (const char* local : {"192.168.1.20", "10.0.0.1", "172.31.255.255", "169.254.3.4", "127.0.0.1", "::1",
                            "fe80::1%12", "[fd12::1]", "::ffff:192.168.0.9", "febf::1", "fc00::2"}) {
    EXPECT_TRUE(access::is_local_peer(local)) << local;
  }
  for (const char* other : {"172.32.0.1", "192.169.0.1", "100.64.0.1", "8.8.8.8", "fec0::1", "::ffff:8.8.8.8",
                            "192.168.1.20:80", "", "::", "0.0.0.0", "localhost", "010.0.0.1", "2001:db8::1"}) {
    EXPECT_FALSE(access::is_local_peer(other)) << other;
  }
}

}  // namespace
}  // namespace vemro::hub
