#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

// How many of the server's request threads each peer address holds. One
// peer that opens connection after connection and sends nothing must not
// take every thread, and with them the room that another device's STOP
// needs: past its share, a peer's connections are served only as the
// threads kept for the stop serve them.
namespace vemro::http_server {

class PeerShares {
 public:
  // One request thread held for a connection of a peer; given back when
  // the share is destroyed.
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

  explicit PeerShares(unsigned per_peer) : per_peer_(per_peer) {}
  PeerShares(const PeerShares&) = delete;
  PeerShares& operator=(const PeerShares&) = delete;

  // A share for the peer's address; none while it holds `per_peer` already.
  // Every share must be destroyed before this record.
  std::optional<Share> take(const std::string& peer);

 private:
  const unsigned per_peer_;
  std::mutex mutex_;
  std::map<std::string, unsigned> held_;  // only peers that hold one
};

}  // namespace vemro::http_server
