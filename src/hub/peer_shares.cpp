/*
 * Counts the threads held and the connections waiting for each peer address, under one mutex, and
 * refuses more past either limit. A share lowers its count when destroyed, whereas each
 * start_waiting that returned true needs its own stop_waiting.
 */
#include "hub/peer_shares.hpp"

#include <utility>

namespace vemro::http_server {

// The source is left null, so one take is given back only once.
PeerShares::Share::Share(Share&& other) noexcept
    : shares_(std::exchange(other.shares_, nullptr)), peer_(std::move(other.peer_)) {}

PeerShares::Share& PeerShares::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The share held so far goes back first, or its count would stay raised for good.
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
  const auto entry = shares_->peers_.find(peer_);
  if (entry != shares_->peers_.end()) {
    --entry->second.held;
    shares_->forget_if_idle(entry);
  }
  shares_ = nullptr;
}

std::optional<PeerShares::Share> PeerShares::take(const std::string& peer) {
  std::lock_guard lock(mutex_);
  Peer& entry = peers_[peer];
  if (entry.held >= per_peer_) return std::nullopt;
  ++entry.held;
  return Share(*this, peer);
}

bool PeerShares::start_waiting(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto entry = peers_.try_emplace(peer).first;
  if (entry->second.waiting >= waiting_per_peer_) {
    // try_emplace may have just created the record, as with a limit of 0.
    forget_if_idle(entry);
    return false;
  }
  ++entry->second.waiting;
  return true;
}

void PeerShares::stop_waiting(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto entry = peers_.find(peer);
  if (entry == peers_.end()) return;
  --entry->second.waiting;
  forget_if_idle(entry);
}

// The caller holds mutex_ and must not use `entry` afterwards.
void PeerShares::forget_if_idle(std::map<std::string, Peer>::iterator entry) {
  if (entry->second.held == 0 && entry->second.waiting == 0) peers_.erase(entry);
}

}  // namespace vemro::http_server
