#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/request_reader.hpp"
#include "platform/io_error.hpp"
#include "platform/stream_watch.hpp"
#include "platform/tcp_listener.hpp"

// Connections that wait without a thread of their own: one thread,
// "vemro-hub-attente", reads the heads of them all as their bytes come
// (a head that came whole with its connection is read as it is parked).
// A peer past its share of the request threads, or a connection that
// comes while every request thread is taken, waits here; the server learns
// from its head whether it is a STOP, to be served at once, and otherwise
// serves it as soon as a thread is free. A connection whose head is not
// over by its deadline, or whose reading fails, is closed without a word.
namespace vemro::http_server {

using Clock = std::chrono::steady_clock;

// A connection whose head was read (or refused) while it waited.
struct ReadConnection {
  platform::Accepted accepted;
  std::string peer;  // the peer's address as text
  hub::HeadOutcome head;
};

class ParkedConnections {
 public:
  // Called with each connection whose head is over, on the waiting thread
  // or on the thread that parks it.
  using OnHead = std::move_only_function<void(ReadConnection)>;
  // Called, on the waiting thread or on the thread that parks, with the
  // peer of each connection closed unread.
  using OnDrop = std::move_only_function<void(const std::string& peer)>;

  static platform::IoResult<std::unique_ptr<ParkedConnections>> start(OnHead on_head, OnDrop on_drop);
  // Stops; the connections still waiting are closed.
  ~ParkedConnections();
  ParkedConnections(const ParkedConnections&) = delete;
  ParkedConnections& operator=(const ParkedConnections&) = delete;

  // Any thread: the connection waits until its head is over, at most until
  // the deadline.
  void park(platform::Accepted accepted, std::string peer, Clock::time_point deadline);
  // Ends the waiting thread; later connections are closed at once.
  void stop();

 private:
  struct Waiting {
    platform::Accepted accepted;
    std::string peer;
    Clock::time_point deadline;
    hub::HeadReader reader;
  };

  ParkedConnections(OnHead on_head, OnDrop on_drop);
  void run();
  // New arrivals join the watched connections.
  void take_arrivals();
  // Reads what came on one connection, on the waiting thread or on the one
  // that parks it; true when it is done with.
  bool read_some(Waiting& waiting);
  void hand_over(Waiting waiting, hub::HeadOutcome head);
  void drop_late(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;

  OnHead on_head_;
  OnDrop on_drop_;
  platform::StreamWatch watch_;

  std::mutex mutex_;  // guards the four below
  bool stopping_ = false;
  // Watched already, not yet among the waiting thread's own.
  std::vector<std::pair<std::uint64_t, Waiting>> arrivals_;
  std::uint64_t next_tag_ = 0;
  // When the waiting thread wakes at the latest: an arrival due earlier
  // rings it.
  std::optional<Clock::time_point> wake_by_;

  // The waiting thread's own.
  std::map<std::uint64_t, Waiting> waiting_;

  std::thread thread_;
};

}  // namespace vemro::http_server
