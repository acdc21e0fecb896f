#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

// How many of the server's request threads each peer address holds while
// they read its requests, and how many of its connections wait without a
// thread. One peer that opens connection after connection and sends its
// requests slowly, or not at all, must not hold every thread waiting for
// its bytes, and with them every other device's requests: past its share,
// its connections wait without a thread (at most `waiting_per_peer` of
// them) while their requests are read as their bytes come. A request read
// whole needs no share: the first free thread serves it, so a peer that
// sends many requests at once is slowed by nothing but the threads.
namespace vemro::http_server {

class PeerShares {
 public:
  // One thread reading a request of a peer; given back when destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    friend class PeerShares;
    Share(PeerShares& shares, std::string peer) : shares_(&shares), peer_(std::move(peer)) {}
    void give_back();

    PeerShares* shares_;  // null once given back or moved from
    std::string peer_;
  };

  PeerShares(unsigned per_peer, unsigned waiting_per_peer) : per_peer_(per_peer), waiting_per_peer_(waiting_per_peer) {}
  PeerShares(const PeerShares&) = delete;
  PeerShares& operator=(const PeerShares&) = delete;

  // A share for the peer's address; none while it holds `per_peer` already.
  // Every share must be destroyed before this record.
  std::optional<Share> take(const std::string& peer);
  // Counts a connection of the peer that waits without a thread; false
  // when `waiting_per_peer` wait already (the connection is then let go).
  bool start_waiting(const std::string& peer);
  // A waiting connection was read, or let go.
  void stop_waiting(const std::string& peer);

 private:
  struct Peer {
    unsigned held = 0;
    unsigned waiting = 0;
  };
  void forget_if_idle(std::map<std::string, Peer>::iterator entry);

  const unsigned per_peer_;
  const unsigned waiting_per_peer_;
  std::mutex mutex_;
  std::map<std::string, Peer> peers_;  // only peers that hold a share or wait
};

}  // namespace vemro::http_server
