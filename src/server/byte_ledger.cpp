/*
 * Keeps one shared total in step with each connection's charge, by atomics and without a lock.
 * Growth is checked against the bound, set() is not, and a refused growth leaves its size for
 * take_excess().
 */
#include "server/byte_ledger.hpp"

#include <utility>

namespace vemro::http_server {

ByteLedger::Charge::Charge(Charge&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteLedger::Charge& ByteLedger::Charge::operator=(Charge&& other) noexcept {
  // What is counted here goes back first, while state_ still leads to its ledger.
  if (this != &other) {
    set(0);
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool ByteLedger::Charge::grow(std::size_t bytes, bool remember) {
  if (bytes <= bytes_) {
    set(bytes);
    return true;
  }
  const std::size_t more = bytes - bytes_;
  std::size_t held = state_->held.load();
  // A failed exchange reloads held, so the bound is tested again on the fresh total.
  do {
    if (held + more > state_->bound) {
      std::size_t wanted = state_->wanted.load();
      while (remember && wanted < more && !state_->wanted.compare_exchange_weak(wanted, more)) {
      }
      return false;
    }
  } while (!state_->held.compare_exchange_weak(held, held + more));
  bytes_ = bytes;
  return true;
}

void ByteLedger::Charge::set(std::size_t bytes) {
  if (!state_ || bytes == bytes_) return;
  if (bytes > bytes_) {
    state_->held.fetch_add(bytes - bytes_);
  } else {
    state_->held.fetch_sub(bytes_ - bytes);
    const std::size_t before = state_->released.fetch_add(bytes_ - bytes);
    // Only the return that crosses `much` calls: with 100, going from 90 to 110 does, from 110 to
    // 130 does not.
    if (state_->on_much_released && before < state_->much && before + (bytes_ - bytes) >= state_->much) {
      state_->on_much_released();
    }
  }
  bytes_ = bytes;
}

std::size_t ByteLedger::take_excess() {
  const std::size_t wanted = state_->wanted.exchange(0);
  const std::size_t needed = state_->held.load() + wanted;
  // Bound 100, held 90, wanted 30: 20 to free.
  return needed > state_->bound ? needed - state_->bound : 0;
}

}  // namespace vemro::http_server
