#include "hub/peer_shares.hpp"

#include <utility>

namespace vemro::http_server {

PeerShares::Share::Share(Share&& other) noexcept
    : shares_(std::exchange(other.shares_, nullptr)), peer_(std::move(other.peer_)) {}

PeerShares::Share& PeerShares::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    give_back();
    shares_ = std::exchange(other.shares_, nullptr);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

PeerShares::Share::~Share() { give_back(); }

void PeerShares::Share::give_back() {
  if (!shares_) return;
  std::lock_guard lock(shares_->mutex_);
  const auto held = shares_->held_.find(peer_);
  if (held != shares_->held_.end() && --held->second == 0) shares_->held_.erase(held);
  shares_ = nullptr;
}

std::optional<PeerShares::Share> PeerShares::take(const std::string& peer) {
  std::lock_guard lock(mutex_);
  unsigned& held = held_[peer];
  if (held >= per_peer_) return std::nullopt;
  ++held;
  return Share(*this, peer);
}

}  // namespace vemro::http_server
