#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/stream_watch.hpp"
#include "server/byte_ledger.hpp"
#include "server/connection.hpp"
#include "server/request_handler.hpp"

// The connections that wait for their peer: one thread, "vemro-hub-attente",
// watches them all at once and reads every byte of their requests, head and
// body, as it comes, writes the answers that a slow reader did not take at
// once, and drops what peers send after their request. A request thread
// only ever gets a whole request, so no peer's slowness holds one.
//
// Connections are bounded in number and in the bytes they hold. Past the
// bound on their number, the connection that has waited longest without
// its whole request is closed, from the address that holds the most (the
// oldest first between addresses that hold as many): never the newcomer,
// whose request may be the emergency stop; those that have sent nothing
// go before those whose head is partly there. Past the bound on bytes, the
// connection that has held its bytes longest without progress is closed.
// Connections closed to make room are reset, not ended; the system's close
// of every socket is left to a thread of its own, "vemro-hub-clore": on
// loopback it carries the peer's side of the close too, and a crowd that
// opens and closes thousands of connections a second kept the waiting
// thread closing instead of reading the newcomers and the ends of streams.
// That thread frees the connections it closes too, the memory first. A
// connection stops counting, in number and in bytes, as it is handed over
// to be served or closed.
namespace vemro::http_server {

class WaitingRoom {
 public:
  struct Limits {
    std::size_t connections;  // alive at once, whatever they wait for
    std::size_t bytes;        // held by connections: requests being read, answers being written
  };
  // Called with each connection whose request is whole, on the waiting
  // thread.
  using OnReady = std::move_only_function<void(std::unique_ptr<Connection>)>;
  // Called with the id of a request watched for its end (watch_end) once
  // its peer ended its stream, on the waiting thread.
  using OnEnd = std::move_only_function<void(std::uint64_t)>;

  static platform::IoResult<std::unique_ptr<WaitingRoom>> start(RequestHandler& handler, Limits limits,
                                                                OnReady on_ready, OnEnd on_end);
  // Stops; the connections still waiting are closed.
  ~WaitingRoom();
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // Any thread: the ticket of a new connection. Past the bound, the waiting
  // thread makes room.
  ConnectionCount::Ticket admit();
  // Any thread: the charge through which a new connection counts its bytes.
  ByteLedger::Charge charge() { return ledger_.open(); }
  // Any thread: the bytes the connections hold, as counted.
  std::size_t held_bytes() const { return ledger_.held(); }

  // Any thread: the connection waits here until its request is whole, its
  // answer written or its leftover dropped, at most until its deadline.
  void take(std::unique_ptr<Connection> connection);

  // Any thread: watches a whole request that waits for a thread elsewhere
  // for the end of its peer's stream (true), or lets it go (false).
  void watch_end(const Connection& connection, bool watched);

  // Any thread: the system refused a connection for want of descriptors;
  // the waiting thread makes room as if the bound were passed.
  void press();

  // Ends the waiting thread; later connections are closed at once.
  void stop();

 private:
  // Where a waiting connection is filed.
  struct Held {
    std::unique_ptr<Connection> connection;
    Connection::Stage stage;
    platform::StreamWatch::Lane lane;
    int rank;  // in the order of its address
    Clock::time_point deadline;
    Clock::time_point progress;
    // An answer that the system refused although it said the socket was
    // ready rests, watched for nothing, until then; the pause grows with
    // each refusal in a row.
    std::optional<Clock::time_point> rest_until;  // as filed
    std::optional<Clock::time_point> next_rest;   // to file, after a refusal
    Clock::duration rest{};
  };
  // The connections of one address, the first to close first: (rank of the
  // stage, id), ids growing with each accepted connection.
  using Order = std::set<std::pair<int, std::uint64_t>>;
  // An address by the number of its waiting connections, then by how many
  // of them were closed lately to make room, then by its first to close,
  // the earlier the higher: (count, pushed, -rank, -id, address). Ids are
  // unique, so the address text never decides.
  using CrowdKey = std::tuple<std::size_t, std::uint32_t, int, std::uint64_t, const std::string*>;

  WaitingRoom(RequestHandler& handler, Limits limits, OnReady on_ready, OnEnd on_end);
  void run();
  void take_arrivals();
  // Serves the connections that have something to do: the newcomers'
  // first bytes first, then the others within the turn's budget.
  void on_events(const platform::StreamWatch::Ready& ready, Clock::time_point now);
  // Reads, or writes, what the connection has; only its first bytes if
  // `first_bytes`. The bytes read.
  std::size_t on_event(std::uint64_t id, Clock::time_point now, bool first_bytes);
  // Files the connection anew after it moved on, or lets it go.
  void settle(std::unordered_map<std::uint64_t, Held>::iterator at);
  void file(std::uint64_t id, Held& held);
  void unfile(std::uint64_t id, const Held& held);
  void expire(Clock::time_point now);
  // Watches again the answers whose rest is over.
  void wake_rested(Clock::time_point now);
  void make_room(Clock::time_point now);
  // Closes a filed connection without a word, resetting it.
  void close(std::uint64_t id);
  // Hands a connection to the closing thread at the end of the turn: it
  // frees it, then closes its socket, resetting it first if asked. The
  // connection stops counting at once.
  void discard(std::unique_ptr<Connection> connection, bool reset = false);
  void hand_over_closing();
  void run_closer();
  void close_all();
  CrowdKey crowd_key(const Order& order, const std::string& peer) const;
  // How many of the address's connections were closed lately to make room.
  std::uint32_t pushed(const std::string& peer) const;
  void note_pushed(const std::string& peer);
  // Starts a new window of pushed addresses, once the current one is over.
  void age_pushed(Clock::time_point now);
  // On the closing thread: gives the system back what connections freed,
  // once it is much.
  void trim(Clock::time_point now);

  RequestHandler& handler_;
  const Limits limits_;
  OnReady on_ready_;
  OnEnd on_end_;
  ConnectionCount count_;
  ByteLedger ledger_;
  platform::StreamWatch watch_;
  std::atomic<bool> pressed_{false};

  std::mutex mutex_;  // guards the three below
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> arrivals_;
  // When the waiting thread wakes at the latest: an arrival due earlier
  // rings it.
  std::optional<Clock::time_point> wake_by_;

  // The waiting thread's own.
  std::unordered_map<std::uint64_t, Held> held_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> resting_;
  // Those that hold at least kHeavyBytes, by the time of their last
  // progress, the stalest first.
  std::set<std::pair<Clock::time_point, std::uint64_t>> stale_;
  std::map<std::string, Order, std::less<>> peers_;
  std::set<CrowdKey> crowd_;
  // The addresses whose connections were closed to make room, in this
  // window and the one before: a crowd that reopens at once what is closed
  // is closed from first, before an address that has never crowded, the
  // pendant's among them. Bounded in addresses.
  std::unordered_map<std::string, std::uint32_t> pushed_now_;
  std::unordered_map<std::string, std::uint32_t> pushed_before_;
  Clock::time_point pushed_since_ = Clock::now();

  // The connections handed to the closing thread, each with whether to
  // reset its socket: those of this turn, those it has to close.
  using Closing = std::pair<std::unique_ptr<Connection>, bool>;
  std::vector<Closing> to_close_;
  std::mutex closing_mutex_;
  std::condition_variable closing_wake_;
  std::vector<Closing> closing_;
  bool closer_stopping_ = false;
  Clock::time_point trimmed_;  // the closing thread's: when memory was last given back

  std::thread thread_;
  std::thread closer_;
};

}  // namespace vemro::http_server
