#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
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
// once. Nor may requests that may wait for the machine, however many
// addresses send them: they are served on a bound of threads, all
// addresses together, and wait here beyond it, so that the other threads
// stay for what is answered at once. Such requests and the others wait in
// lines of their own, each taken in turn by address, the two lines in
// turn while both have a request that may be taken.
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
  // A request's place on a thread, counted in its address's share (and,
  // for one that may wait for the machine, in the machine's bound) until it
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
    Turn(ReadyRequests& owner, std::string peer, Waits waits)
        : owner_(&owner), peer_(std::move(peer)), waits_(waits) {}
    void give_back();

    ReadyRequests* owner_ = nullptr;
    std::string peer_;
    Waits waits_ = Waits::Nothing;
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
  // may take; `machine`: those that may serve requests that may wait for
  // the machine at once.
  ReadyRequests(unsigned threads, unsigned share, unsigned reserve, unsigned machine, WatchEnd watch_end)
      : threads_(threads), share_(share), reserve_(reserve), machine_(machine), watch_end_(std::move(watch_end)) {}

  void push(std::unique_ptr<Connection> request);
  // The next request, a stop first; none when none may be taken now.
  Taken pop();
  // The oldest stop; none when no stop waits.
  std::unique_ptr<Connection> pop_stop();
  // A place for a request about to be served at once, without waiting
  // here; none while it may not be served on one more thread, or while
  // its address has requests of its line that wait here: those go first.
  std::optional<Turn> begin(const Connection& request);
  // Whether no request may be taken now.
  bool empty() const;
  // The peer of the waiting request `id` has ended its stream: it is sent
  // the start of its answer, once.
  void probe(std::uint64_t id);

 private:
  static constexpr std::size_t kLines = 2;
  static std::size_t line_of(Waits waits) { return waits == Waits::Machine ? 1 : 0; }

  // Made for each request served at once from an address served on none:
  // its lists take no memory while they are empty, where a deque takes
  // some as it is made, under the lock that every request thread takes.
  struct Address {
    // Its waiting requests, by line, the oldest first.
    std::array<std::list<std::unique_ptr<Connection>>, kLines> waiting;
    unsigned serving = 0;
    bool idle() const { return serving == 0 && waiting[0].empty() && waiting[1].empty(); }
  };

  void finish(const std::string& peer, Waits waits);
  // What pop gives, taken under the lock.
  Taken take_next();
  // The first request that may be taken from that line, in turn by
  // address; none when none may be.
  Taken take_from(std::size_t line);
  // Whether the address may be served on one more thread now, for a
  // request of that line.
  bool may_serve(const Address& address, std::size_t line) const {
    if (line == line_of(Waits::Machine) && machine_serving_ >= machine_) return false;
    return address.serving == 0 || (address.serving < share_ && serving_ + reserve_ < threads_);
  }
  bool may_take(const Address& address, std::size_t line) const {
    return !address.waiting[line].empty() && may_serve(address, line);
  }
  // The address's oldest waiting request of that line, taken out of the
  // queue.
  std::unique_ptr<Connection> take_oldest(Address& address, std::size_t line);

  const unsigned threads_;
  const unsigned share_;
  const unsigned reserve_;
  const unsigned machine_;
  WatchEnd watch_end_;
  mutable std::mutex mutex_;
  unsigned serving_ = 0;          // of every address
  unsigned machine_serving_ = 0;  // of every address, requests that may wait for the machine
  std::deque<std::unique_ptr<Connection>> stops_;
  // Addresses that serve or wait.
  std::unordered_map<std::string, Address> addresses_;
  // By line, those that wait in it, the next to be taken first.
  std::array<std::deque<std::string>, kLines> turns_;
  // The line looked at first when both have a request that may be taken.
  std::size_t first_line_ = 0;
  // Every request that waits, by id.
  std::unordered_map<std::uint64_t, Connection*> by_id_;
};

}  // namespace vemro::http_server
