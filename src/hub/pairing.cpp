/*
 * Makes pairing codes, checks the ones sent in Authorization headers, and slows down an address
 * that keeps sending wrong ones. A seed from draw_seed, spread by seed_bytes, gives new_code the
 * eight bytes it needs. check_authorization reads and updates the failure records kept in the
 * PairingCode, while wait_left only reads them. Nothing here locks, so the caller must keep
 * threads from using one PairingCode at the same time.
 */
#include "hub/pairing.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/ascii_case.hpp"
#include "hub/sip_hash.hpp"
#include "i18n/trim.hpp"
#include "platform/random_bytes.hpp"

namespace vemro::pairing {

namespace {

struct SeedKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

SeedKey fresh_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::random_bytes(bytes)) {
    // A code drawn without a random source could be guessed: better no hub.
    std::fputs("vemro-hub: no random source\n", stderr);
    std::abort();
  }
  SeedKey key;
  // Both halves are read least significant byte first: bytes[0] is the low byte of k0, bytes[8]
  // that of k1.
  for (std::size_t i = 0; i < 8; ++i) {
    key.k0 |= std::uint64_t{bytes[i]} << (8 * i);
    key.k1 |= std::uint64_t{bytes[8 + i]} << (8 * i);
  }
  return key;
}

std::array<std::uint8_t, 16> time_bytes() {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0 rather than wrapping to a huge value.
  const unsigned __int128 count = nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(count >> (8 * i));
  return bytes;
}

std::string symbols_from(std::span<const std::uint8_t> random) {
  std::string code(kCodeLength, code_alphabet.front());
  for (std::size_t i = 0; i < kCodeLength && i < random.size(); ++i) {
    // A byte of 33 gives 33 % 31 = 2, the symbol '4'.
    code[i] = code_alphabet[random[i] % code_alphabet.size()];
  }
  return code;
}

// The code given after the "Bearer " prefix; empty without that prefix.
std::string_view candidate_of(const std::optional<std::string>& header) {
  // The result is a view into the header's text and must not outlive it.
  std::string_view value = i18n::trim(header ? std::string_view(*header) : std::string_view());
  for (const std::string_view prefix : {"Bearer ", "bearer "}) {
    if (value.starts_with(prefix)) return i18n::trim(value.substr(prefix.size()));
  }
  return {};
}

// Finds the peer's record or creates it. Room is made before the new record goes in: with no
// failures yet, it could otherwise be picked for removal itself.
hub::PeerFailures& failures_of(hub::PairingCode& code, std::string_view peer) {
  auto found = code.failures.find(peer);
  if (found == code.failures.end()) {
    if (code.failures.size() >= hub::PairingCode::kMaxTrackedPeers) {
      code.failures.erase(std::min_element(code.failures.begin(), code.failures.end(), [](const auto& a, const auto& b) {
        return a.second.in_row < b.second.in_row;
      }));
    }
    found = code.failures.emplace(std::string(peer), hub::PeerFailures{}).first;
  }
  return found->second;
}

// Rounds up, so a peer is never told 0 while it still waits: 1 ms left gives 1, 1500 ms gives 2.
// Callers make sure that until_ms is later than now_ms.
std::uint32_t seconds_left(std::int64_t until_ms, std::int64_t now_ms) {
  return static_cast<std::uint32_t>((until_ms - now_ms + 999) / 1000);
}

// Counts a failure of the peer; the wait it starts, if any (0: none).
std::uint32_t count_failure(hub::PeerFailures& failures, std::int64_t now_ms) {
  // in_row is not reset when a wait starts, so after the eighth failure each further one starts a
  // wait at once.
  if (++failures.in_row < kFailuresBeforeWait) return 0;
  // The first wait is 1 << 0 = 1 s, then 2, 4 and so on; the ninth is 256 s and the tenth, 512, is
  // cut to 300. Stopping at 31 keeps the shift within the 64-bit value however many waits follow.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures.waits++, 31);
  const std::uint32_t wait_s =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{kFirstWaitSeconds} << doublings, kLongestWaitSeconds));
  failures.wait_until = now_ms + std::int64_t{wait_s} * 1000;
  return wait_s;
}

}  // namespace

std::uint64_t draw_seed() {
  // One key per thread, so draws need no lock.
  thread_local SeedKey key = fresh_key();
  const auto bytes = time_bytes();
  const std::uint64_t seed = hub::sip_hash<1, 3>(key.k0, key.k1, bytes);
  // Makes the thread's next seed depend on a new key even if the clock has not moved between two
  // draws.
  ++key.k0;
  return seed;
}

std::array<std::uint8_t, 8> seed_bytes(std::uint64_t seed) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  return bytes;
}

hub::PairingCode new_code(std::span<const std::uint8_t> random) { return hub::PairingCode{symbols_from(random), {}}; }

bool is_valid_code(std::string_view text) {
  const std::string code = base::to_ascii_upper(i18n::trim(text));
  return code.size() == kCodeLength &&
         std::all_of(code.begin(), code.end(), [](char c) { return code_alphabet.find(c) != std::string_view::npos; });
}

hub::PairingCheck check_authorization(hub::PairingCode& code, std::string_view peer,
                                      const std::optional<std::string>& header, std::int64_t now_ms, bool stop) {
  const std::string_view candidate = candidate_of(header);
  const bool right = !candidate.empty() && base::equals_ignoring_ascii_case(candidate, code.code);
  const auto known = code.failures.find(peer);
  // Returns before any counter changes, so requests sent during a wait do not lengthen it. From
  // wait_until itself on, codes are checked again.
  if (known != code.failures.end() && now_ms < known->second.wait_until) {
    return {hub::PairingCheck::Outcome::Waiting, seconds_left(known->second.wait_until, now_ms), stop && right, 0};
  }
  if (right) {
    // Drops the doubling along with the failures: after a right code, the peer again has seven
    // wrong ones free and then a wait of 1 s.
    if (known != code.failures.end()) code.failures.erase(known);
    return {hub::PairingCheck::Outcome::Accepted, 0, false, 0};
  }
  hub::PeerFailures& failures = failures_of(code, peer);
  // Read before count_failure raises `waits`; afterwards the first wait could not be told from
  // later ones.
  const bool waited_before = failures.waits > 0;
  const std::uint32_t wait_s = count_failure(failures, now_ms);
  return {hub::PairingCheck::Outcome::Refused, wait_s, false, wait_s > 0 && !waited_before ? failures.in_row : 0};
}

std::uint32_t wait_left(const hub::PairingCode& code, std::string_view peer, std::int64_t now_ms) {
  const auto known = code.failures.find(peer);
  if (known == code.failures.end() || now_ms >= known->second.wait_until) return 0;
  return seconds_left(known->second.wait_until, now_ms);
}

}  // namespace vemro::pairing

namespace vemro::hub {

// Only the code changes: failures and waits already recorded stay in force.
bool PairingCode::adopt(std::string_view text) {
  if (!pairing::is_valid_code(text)) return false;
  code = base::to_ascii_upper(i18n::trim(text));
  return true;
}

}  // namespace vemro::hub
