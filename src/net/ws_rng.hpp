#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vemro::net {

// The xorshift64* generator of one WebSocket connection: its handshake key
// and the masks of the frames it sends. Masks only need to be unpredictable
// to intermediaries, not secret.
class WsRng {
 public:
  // A zero seed is taken as 1: the state must never be zero.
  explicit WsRng(std::uint64_t seed) : state_(seed == 0 ? 1 : seed) {}

  // One step; returns the step's output.
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

namespace ws {

// A non-zero seed from the wall clock mixed with a value that differs from
// run to run and from call to call.
std::uint64_t seed();

// Two steps: 16 bytes (least significant first), base64 into 24 characters.
std::string new_key(WsRng& rng);

// One step: the low 32 bits of the output, least significant byte first.
std::array<std::uint8_t, 4> next_mask(WsRng& rng);

}  // namespace ws
}  // namespace vemro::net
