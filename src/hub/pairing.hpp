#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The pairing code that every API request but the open information request
// must carry, and the bound on guessing it: an address that sends too many
// wrong codes in a row waits before it is heard again. The code itself
// stays: a stranger must not be able to take it from every paired device,
// the pendant beside the machine and its emergency stop included.
namespace vemro::hub {

// The wrong codes of one address.
struct PeerFailures {
  std::uint32_t in_row = 0;     // failed checks in a row
  std::uint32_t waits = 0;      // waits imposed so far: each doubles
  std::int64_t wait_until = 0;  // steady milliseconds; none before then
};

struct PairingCode {
  // Peers whose failures are remembered at once; a new peer beyond them
  // takes the place of the one with the fewest failures.
  static constexpr std::size_t kMaxTrackedPeers = 1024;

  std::string code;  // 8 symbols of the pairing alphabet, upper case
  // Per peer address. One peer's failures never count against another,
  // and another peer's success does not clear them.
  std::map<std::string, PeerFailures, std::less<>> failures;

  // Replaces the code with a valid text (trimmed, upper-cased); false, and
  // nothing changed, for an invalid one.
  bool adopt(std::string_view text);
};

struct PairingCheck {
  // Refused: a wrong code. Waiting: the address must wait, whatever code
  // it sends.
  enum class Outcome { Accepted, Refused, Waiting };
  Outcome outcome = Outcome::Refused;
  // Seconds the address must wait: for Waiting, what is left (rounded
  // up); for Refused, the wait this failure starts (0: none).
  std::uint32_t wait_s = 0;
  // For Waiting: the code sent with an emergency stop was the right one:
  // the stop is carried out all the same, so that a device that shares its
  // address with a guesser (the pendant, beside a web page that sends
  // requests or stops without the code, or with a wrong one) can still
  // stop the machine.
  bool right_code = false;
  // For Refused: this failure starts the address's first wait, after so
  // many wrong codes in a row (0 otherwise).
  std::uint32_t began_waiting_after = 0;
};

}  // namespace vemro::hub

namespace vemro::pairing {

// "23456789ABCDEFGHJKMNPQRSTUVWXYZ": no 0, 1, I, L or O.
inline constexpr std::string_view code_alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t kCodeLength = 8;
// The failure in a row, from one peer, that starts its first wait; each
// further failure after a wait starts one twice as long, up to the last.
inline constexpr std::uint32_t kFailuresBeforeWait = 8;
inline constexpr std::uint32_t kFirstWaitSeconds = 1;
inline constexpr std::uint32_t kLongestWaitSeconds = 300;

// A fresh 64-bit seed: SipHash-1-3 of the current time under a key that
// each thread takes from the system's random generator and changes after
// every draw.
std::uint64_t draw_seed();

// The seed's 8 bytes, least significant first.
std::array<std::uint8_t, 8> seed_bytes(std::uint64_t seed);

// Symbol i is the alphabet entry at (byte i modulo 31); '2' where bytes are
// missing. No failures.
hub::PairingCode new_code(std::span<const std::uint8_t> random);

// 8 alphabet symbols once surrounding white space is removed and ASCII
// letters are upper-cased.
bool is_valid_code(std::string_view text);

// Checks an Authorization value ("Bearer " or "bearer " then the code, any
// ASCII case) sent by `peer` at `now_ms` (steady milliseconds), with an
// emergency stop or not. A failure counts for that peer; its eighth in a
// row, and every one after a wait, starts a wait. While the peer waits,
// nothing is checked but the code of a stop, every one, and no stop changes
// the wait, whatever its code: the outcome tells a guesser nothing but the
// wait left, which no code sent then changes.
hub::PairingCheck check_authorization(hub::PairingCode& code, std::string_view peer,
                                      const std::optional<std::string>& header, std::int64_t now_ms,
                                      bool stop = false);

// The seconds that `peer` must still wait at `now_ms` (rounded up); 0 when
// it need not.
std::uint32_t wait_left(const hub::PairingCode& code, std::string_view peer, std::int64_t now_ms);

}  // namespace vemro::pairing
