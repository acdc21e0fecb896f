#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/connection.hpp"

// Whole requests that wait for a request thread: the emergency stops first,
// the oldest first among them, then the others taken in turn by address,
// the oldest of each address at its turn, so that the many requests of one
// address do not keep another's waiting behind them all. Nor may one
// address, paired or not, hold every request thread: it is served on at
// most its share of them at once, and its other requests wait, whether
// they came whole with their connection or later. Nor may a few addresses
// together: an address already served takes one more thread only while
// more than a reserve stay free, so that a device with none gets one at
// once.
//
// A request that waits here is watched for the end of its peer's stream:
// a peer that has sent all it had may still read its answer (a client that
// shuts down its sending side), or may have gone. As soon as the end comes
// the request is sent how every answer begins: a peer that has gone answers
// those bytes with a reset, and its request is dropped at its turn. Peers
// whose stream goes on are sent nothing before their answer.
namespace vemro::http_server {

class ReadyRequests {
 public:
  // A request's place on a thread, counted in its address's share until it
  // is given back (destroyed). The emergency stops, served apart, take none.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class ReadyRequests;
    Turn(ReadyRequests& owner, std::string peer) : owner_(&owner), peer_(std::move(peer)) {}
    void give_back();

    ReadyRequests* owner_ = nullptr;
    std::string peer_;
  };

  // A request to serve, with its place.
  struct Taken {
    std::unique_ptr<Connection> request;
    Turn turn;
    bool waited = false;  // it waited here: its peer may have gone meanwhile
    explicit operator bool() const { return request != nullptr; }
  };

  // Watches a waiting request for the end of its peer's stream (true), or
  // lets it go (false); called without the requests' lock.
  using WatchEnd = std::move_only_function<void(const Connection&, bool)>;

  // `threads`: the request threads; `share`: those that one address may
  // be served on at once; `reserve`: those that only an address with none
  // may take.
  ReadyRequests(unsigned threads, unsigned share, unsigned reserve, WatchEnd watch_end)
      : threads_(threads), share_(share), reserve_(reserve), watch_end_(std::move(watch_end)) {}

  void push(std::unique_ptr<Connection> request);
  // The next request, a stop first; none when none may be taken now.
  Taken pop();
  // The oldest stop; none when no stop waits.
  std::unique_ptr<Connection> pop_stop();
  // A place for a request about to be served at once, without waiting
  // here; none while its address has its share, or has requests that
  // wait here: those go first.
  std::optional<Turn> begin(const Connection& request);
  // Whether no request may be taken now.
  bool empty() const;
  // The peer of the waiting request `id` has ended its stream: it is sent
  // the start of its answer, once.
  void probe(std::uint64_t id);

 private:
  struct Address {
    std::deque<std::unique_ptr<Connection>> waiting;
    unsigned serving = 0;
  };

  void finish(const std::string& peer);
  // What pop gives, taken under the lock.
  Taken take_next();
  // Whether the address may be served on one more thread now.
  bool may_serve(const Address& address) const {
    return address.serving == 0 || (address.serving < share_ && serving_ + reserve_ < threads_);
  }
  bool may_take(const Address& address) const { return !address.waiting.empty() && may_serve(address); }
  // The address's oldest waiting request, taken out of the queue.
  std::unique_ptr<Connection> take_oldest(Address& address);

  const unsigned threads_;
  const unsigned share_;
  const unsigned reserve_;
  WatchEnd watch_end_;
  mutable std::mutex mutex_;
  unsigned serving_ = 0;  // of every address
  std::deque<std::unique_ptr<Connection>> stops_;
  // Addresses that serve or wait.
  std::unordered_map<std::string, Address> addresses_;
  // Those that wait, the next to be taken first.
  std::deque<std::string> turns_;
  // Every request that waits, by id.
  std::unordered_map<std::uint64_t, Connection*> by_id_;
};

}  // namespace vemro::http_server
