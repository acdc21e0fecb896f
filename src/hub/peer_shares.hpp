#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// How many of the server's request threads each peer address holds, and
// its connections that wait for one. One peer that opens connection after
// connection and sends nothing must not take every thread, and with them
// the room that another device's STOP needs; a peer that sends many
// requests at once (a reverse proxy, a test rig) must not see them turned
// away either. Past its share, a peer's connections wait without a thread
// (at most `waiting_per_peer` of them), and each one whose request has
// been read is passed on, in turn, to a thread of the peer that has served
// its connection (and waits a moment for the next).
//
// `Waiting` is what stands for a connection whose request waits: taking a
// share or waiting for one, and passing a share on or giving it back,
// happen under one lock, so that no request is left waiting for a share
// that was given back meanwhile.
namespace vemro::http_server {

template <class Waiting>
class PeerShares {
 public:
  // One request thread held for a connection of a peer; given back when
  // the share is destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept : shares_(std::exchange(other.shares_, nullptr)), peer_(std::move(other.peer_)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        give_back();
        shares_ = std::exchange(other.shares_, nullptr);
        peer_ = std::move(other.peer_);
      }
      return *this;
    }
    ~Share() { give_back(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // The peer's next read request, which takes this share over. While
    // the peer has connections whose requests are still being read, it is
    // waited for, at most `wait`: a thread that has served one of them
    // serves the next instead of leaving it to a new thread. None: the
    // share is given back.
    std::optional<Waiting> pass_on(std::chrono::milliseconds wait) {
      if (!shares_) return std::nullopt;
      const auto until = std::chrono::steady_clock::now() + wait;
      std::unique_lock lock(shares_->mutex_);
      Peer& peer = shares_->peers_.at(peer_);
      while (peer.ready.empty() && peer.waiting > 0 &&
             peer.changed.wait_until(lock, until) != std::cv_status::timeout) {
      }
      if (!peer.ready.empty()) {
        Waiting next = std::move(peer.ready.front());
        peer.ready.pop_front();
        --peer.waiting;
        return next;
      }
      shares_->give_back_locked(peer_);
      shares_ = nullptr;
      return std::nullopt;
    }

    // Gives the share back with a read request that found no thread to be
    // served by: it waits for one of the peer's other shares to be passed
    // on. None left: the request is returned, to wait for a thread in
    // another way.
    std::optional<Waiting> give_back_with(Waiting request) {
      std::lock_guard lock(shares_->mutex_);
      Peer& peer = shares_->peers_.at(peer_);
      ++peer.waiting;
      --peer.held;
      shares_ = nullptr;
      if (peer.held == 0) return request;
      peer.ready.push_back(std::move(request));
      peer.changed.notify_one();
      return std::nullopt;
    }

   private:
    friend class PeerShares;
    Share(PeerShares& shares, std::string peer) : shares_(&shares), peer_(std::move(peer)) {}
    void give_back() {
      if (!shares_) return;
      std::lock_guard lock(shares_->mutex_);
      shares_->give_back_locked(peer_);
      shares_ = nullptr;
    }

    PeerShares* shares_;  // null once given back or moved from
    std::string peer_;
  };

  PeerShares(unsigned per_peer, unsigned waiting_per_peer) : per_peer_(per_peer), waiting_per_peer_(waiting_per_peer) {}
  PeerShares(const PeerShares&) = delete;
  PeerShares& operator=(const PeerShares&) = delete;

  // A share for the peer's address; none while it holds `per_peer` already.
  // Every share must be destroyed before this record.
  std::optional<Share> take(const std::string& peer) {
    std::lock_guard lock(mutex_);
    Peer& held = peers_[peer];
    if (held.held >= per_peer_) return std::nullopt;
    ++held.held;
    return Share(*this, peer);
  }

  // Counts a connection of the peer that waits without a thread; false
  // when `waiting_per_peer` wait already (the connection is then let go).
  bool start_waiting(const std::string& peer) {
    std::lock_guard lock(mutex_);
    Peer& entry = peers_[peer];
    if (entry.waiting >= waiting_per_peer_) {
      forget_if_idle(peer, entry);
      return false;
    }
    ++entry.waiting;
    return true;
  }

  // A waiting connection was let go before its request was read.
  void stop_waiting(const std::string& peer) {
    std::lock_guard lock(mutex_);
    Peer& entry = peers_.at(peer);
    --entry.waiting;
    entry.changed.notify_all();
    forget_if_idle(peer, entry);
  }

  // A waiting connection whose request was read: a share with the request
  // back, to be served now, or none, and the request waits for a thread
  // of the peer to pass its share on.
  std::optional<std::pair<Share, Waiting>> take_or_wait(const std::string& peer, Waiting request) {
    std::lock_guard lock(mutex_);
    Peer& entry = peers_.at(peer);
    if (entry.held >= per_peer_) {
      entry.ready.push_back(std::move(request));
      entry.changed.notify_one();
      return std::nullopt;
    }
    --entry.waiting;
    ++entry.held;
    return std::pair<Share, Waiting>(Share(*this, peer), std::move(request));
  }

 private:
  struct Peer {
    unsigned held = 0;
    unsigned waiting = 0;        // its connections without a thread, ready or not
    std::deque<Waiting> ready;  // read, in the order they were
    // A request was read, or a waiting connection let go: for the threads
    // that wait to pass their share on.
    std::condition_variable changed;
  };

  // A share that goes without passing on (its thread could not start, say)
  // leaves the peer's read requests to its other shares; with none left,
  // they are let go rather than left waiting for nobody.
  void give_back_locked(const std::string& peer) {
    Peer& entry = peers_.at(peer);
    if (--entry.held == 0) {
      entry.waiting -= static_cast<unsigned>(entry.ready.size());
      entry.ready.clear();
    }
    forget_if_idle(peer, entry);
  }

  void forget_if_idle(const std::string& peer, const Peer& entry) {
    if (entry.held == 0 && entry.waiting == 0) peers_.erase(peer);
  }

  const unsigned per_peer_;
  const unsigned waiting_per_peer_;
  std::mutex mutex_;
  std::map<std::string, Peer> peers_;  // only peers that hold or wait for one
};

}  // namespace vemro::http_server
