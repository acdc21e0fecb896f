/*
 * Provides the random values of a WebSocket client: a seed for a WsRng, then the handshake key and
 * the frame masks drawn from it. Each draw advances the generator passed in, so the order of calls
 * decides which values come out.
 */
#include "net/ws_rng.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include "net/base64.hpp"

namespace vemro::net::ws {

std::uint64_t seed() {
  // Shared by the whole process, and atomic so that concurrent calls get different counts.
  static std::atomic<std::uint64_t> calls{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t clock = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;

  std::uint64_t entropy = 0;
  try {
    std::random_device device;
    entropy = std::uint64_t{device()} << 32 | device();
  } catch (...) {
    // No system source of randomness: the counter below still differs per call.
  }
  // A distinct, well-spread value per call even within one clock tick.
  const std::uint64_t count = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // Setting the lowest bit rules out zero, a state that a xorshift generator cannot leave.
  return (clock ^ entropy ^ (count * 0x9E3779B97F4A7C15ULL)) | 1;
}

std::string new_key(WsRng& rng) {
  std::array<std::uint8_t, 16> bytes{};
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t output = rng.next();
    // The first step fills bytes 0 to 7, the second bytes 8 to 15.
    for (int i = 0; i < 8; ++i) bytes[8 * half + i] = static_cast<std::uint8_t>(output >> (8 * i));
  }
  return base64::encode(bytes);
}

std::array<std::uint8_t, 4> next_mask(WsRng& rng) {
  const std::uint64_t output = rng.next();
  return {static_cast<std::uint8_t>(output), static_cast<std::uint8_t>(output >> 8),
          static_cast<std::uint8_t>(output >> 16), static_cast<std::uint8_t>(output >> 24)};
}

}  // namespace vemro::net::ws
