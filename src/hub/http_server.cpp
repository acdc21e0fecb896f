#include "hub/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "hub/access.hpp"
#include "hub/http_answer.hpp"
#include "hub/hub_state.hpp"
#include "hub/parked_connections.hpp"
#include "hub/peer_shares.hpp"
#include "hub/request_reader.hpp"
#include "hub/router.hpp"
#include "hub/thread_rooms.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/thread.hpp"

namespace vemro::http_server {

namespace {

using std::chrono::milliseconds;

// No single read or write waits longer than this.
constexpr milliseconds kIoTimeout{15'000};
// The whole head of a request must arrive within this time.
constexpr milliseconds kHeadDeadline{15'000};
// A STOP served on a thread kept for it gets this long to be answered.
constexpr milliseconds kStopDeadline{1'000};
// A body, or an answer, must move at least this fast (bytes per second),
// on top of the fixed allowance.
constexpr std::uint64_t kMinBytesPerSecond = 64 * 1024;
// A larger body is read only once the pairing code was accepted.
constexpr std::uint64_t kBodyBeforePairing = 8 * 1024;
// What is read and dropped, at most, before closing a connection whose
// request was not read whole: closing with unread bytes would make the
// system reset the connection and the peer lose its answer.
constexpr std::size_t kDrainBytes = 1024 * 1024;
constexpr milliseconds kDrainDeadline{1'000};
// The answer body is sent with the head in one write up to this size.
constexpr std::size_t kJoinedWrite = 64 * 1024;
constexpr milliseconds kAcceptErrorPause{100};
// A request thread that has served its connection waits this long for the
// next one before it ends: clients that poll reuse the threads instead of
// paying for a new one (its start, its end, the switches) each request.
constexpr milliseconds kRequestThreadLinger{2'000};

Clock::time_point deadline_for(std::uint64_t bytes) {
  return Clock::now() + kIoTimeout + milliseconds(bytes * 1000 / kMinBytesPerSecond);
}

std::uint32_t wait_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return static_cast<std::uint32_t>(std::clamp(left, milliseconds(0), kIoTimeout).count());
}

// One accepted connection under a deadline that covers every read and
// write still to come; no single wait is longer than kIoTimeout.
class Connection final : public hub::ByteSource {
 public:
  Connection(platform::TcpStream stream, Clock::time_point deadline)
      : stream_(std::move(stream)), deadline_(deadline) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  platform::IoResult<std::size_t> read(std::span<char> out) override {
    const std::uint32_t wait = wait_ms(deadline_);
    if (wait == 0) return std::unexpected(platform::IoError{platform::IoKind::TimedOut, "request too slow"});
    stream_.set_read_timeout(wait);
    return stream_.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  }

  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::uint32_t wait = wait_ms(deadline_);
      if (wait == 0) return;
      stream_.set_write_timeout(wait);
      const auto wrote = stream_.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (!wrote || *wrote == 0) return;
      bytes.remove_prefix(*wrote);
    }
  }

  // Sends the end of the stream, then reads and drops what the peer still
  // sends, for a short while.
  void drain() {
    (void)stream_.shutdown_write();
    deadline_ = Clock::now() + kDrainDeadline;
    char buffer[8192];
    for (std::size_t dropped = 0; dropped < kDrainBytes;) {
      const auto got = read(buffer);
      if (!got || *got == 0) return;
      dropped += *got;
    }
  }

  platform::TcpStream& stream() { return stream_; }

 private:
  platform::TcpStream stream_;
  Clock::time_point deadline_;
};

void write_answer(Connection& connection, const hub::HttpAnswer& answer, bool head_only) {
  std::string head = hub::answer_head(answer);
  const bool with_body = !head_only && !answer.body.empty();
  connection.set_deadline(deadline_for(head.size() + (with_body ? answer.body.size() : 0)));
  if (with_body && answer.body.size() <= kJoinedWrite) {
    head += answer.body;
    connection.write_all(head);
    return;
  }
  connection.write_all(head);
  if (with_body) connection.write_all(answer.body);
}

// POST /hub/v1/stop, or its preflight: the request served at once
// whatever the request threads and the peer's share are busy with.
bool is_stop_request(const hub::HeadOutcome& read) {
  if (!read) return false;
  const hub::RequestHead& head = read->head;
  std::string_view path = service::path_of(head.target);
  while (path.ends_with('/')) path.remove_suffix(1);
  return (head.method == "POST" || head.method == "OPTIONS") && path == "/hub/v1/stop" &&
         head.content_length() <= kBodyBeforePairing;
}

enum class Lane { Normal, Stop };

// Serves one connection from a peer on the local networks; its head was
// read already when it waited without a thread. `share`, its peer's share
// of the threads that read requests, is given back once the request is
// read: answering it holds nothing the peer's other connections need.
void handle_connection(hub::HubState& state, platform::Accepted accepted, const std::string& peer_text,
                       std::optional<hub::HeadOutcome> head, std::optional<PeerShares::Share> share, Lane lane) {
  (void)accepted.stream.set_nodelay(true);
  Connection connection(std::move(accepted.stream),
                        Clock::now() + (lane == Lane::Stop ? kStopDeadline : kHeadDeadline));

  auto read = head ? std::move(*head) : hub::read_head(connection);
  if (!read) {
    write_answer(connection, hub::bad_request_answer(read.error()), false);
    return connection.drain();
  }
  auto request = hub::build_request(read->head, peer_text);
  if (!request) {
    write_answer(connection, hub::bad_request_answer(hub::kBadRequest), false);
    return connection.drain();
  }
  const bool head_only = request->method == "HEAD";
  const std::uint64_t length = read->head.content_length();
  const bool extra_bytes = read->rest.size() > length;

  hub::ClientIdentity client;
  if (length > kBodyBeforePairing) {
    service::Admission admission = service::admit(*request, state);
    if (admission.answer) {
      write_answer(connection, *admission.answer, head_only);
      return connection.drain();
    }
    client = std::move(admission.identity);
  }
  if (lane == Lane::Normal) connection.set_deadline(deadline_for(length));
  auto body = hub::read_body(connection, std::move(read->rest), length);
  share.reset();
  if (!body) {
    write_answer(connection, hub::bad_request_answer(body.error()), false);
    return connection.drain();
  }
  request->body = std::move(*body);
  const hub::HttpAnswer answer =
      length > kBodyBeforePairing ? service::dispatch(*request, client, state) : service::route(std::move(*request), state);
  write_answer(connection, answer, head_only);
  if (extra_bytes) connection.drain();
}

// Requests read while they waited without a thread, that wait now for a
// free one: in the order they were read, the STOPs first.
class ReadyRequests {
 public:
  void push(ReadConnection request, bool stop) {
    std::lock_guard lock(mutex_);
    if (stop) {
      queue_.push_front({std::move(request), true});
    } else {
      queue_.push_back({std::move(request), false});
    }
  }
  // The first request; with `stops_only`, only if it is a STOP.
  std::optional<ReadConnection> pop(bool stops_only = false) {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || (stops_only && !queue_.front().stop)) return std::nullopt;
    ReadConnection next = std::move(queue_.front().request);
    queue_.pop_front();
    return next;
  }

 private:
  struct Entry {
    ReadConnection request;
    bool stop;
  };
  std::mutex mutex_;
  std::deque<Entry> queue_;
};

}  // namespace

struct HttpServer::Shared : std::enable_shared_from_this<HttpServer::Shared> {
  Shared(std::shared_ptr<hub::HubState> hub_state, platform::TcpListener tcp_listener)
      : state(std::move(hub_state)), listener(std::move(tcp_listener)) {}

  std::shared_ptr<hub::HubState> state;
  // Request threads that wait for their next connection take it from the
  // listener themselves.
  platform::TcpListener listener;
  std::atomic<bool> stop{false};
  // Raised with `stop`: it ends every thread's wait for a connection.
  platform::WakeSignal stop_signal;
  ThreadRooms request_rooms{kMaxRequestThreads};
  ThreadRooms stop_rooms{kStopRoom};
  PeerShares peer_shares{kRequestThreadsPerPeer, kWaitingPerPeer};
  ReadyRequests ready;
  // Set once at the start.
  std::unique_ptr<ParkedConnections> parked;
};

namespace {

// A connection that a request thread serves: with its peer's share while
// its request is still to be read, or with its head read while it waited.
struct Turn {
  platform::Accepted accepted;
  std::string peer;
  std::optional<hub::HeadOutcome> head;
  std::optional<PeerShares::Share> share;

  static Turn of(ReadConnection read) {
    return Turn{std::move(read.accepted), std::move(read.peer), std::move(read.head), std::nullopt};
  }
};

// The connection waits without a thread until its head is over, at most
// the receive time-out (unless its peer has too many waiting already).
void park(HttpServer::Shared& shared, platform::Accepted accepted, std::string peer) {
  if (!shared.peer_shares.start_waiting(peer)) return;  // closed without a word
  shared.parked->park(std::move(accepted), std::move(peer), Clock::now() + kHeadDeadline);
}

// A new connection from a peer on the local networks, with a share of its
// peer's threads for reading its request. Past its share, it waits without
// a thread; off the local networks, it is closed without a word.
std::optional<Turn> admit(HttpServer::Shared& shared, platform::Accepted accepted) {
  std::string peer = accepted.peer.host_text();
  if (!access::is_local_peer(peer)) return std::nullopt;
  auto share = shared.peer_shares.take(peer);
  if (!share) {
    park(shared, std::move(accepted), std::move(peer));
    return std::nullopt;
  }
  return Turn{std::move(accepted), std::move(peer), std::nullopt, std::move(share)};
}

// The next connection for a thread that has served one: a request read
// while it waited for a thread, else one that this thread takes from the
// listener within the linger time.
std::optional<Turn> next_connection(HttpServer::Shared& shared, platform::ListenerTurn& line) {
  while (!shared.stop.load()) {
    if (auto ready = shared.ready.pop()) return Turn::of(std::move(*ready));
    auto accepted = line.accept(static_cast<std::uint32_t>(kRequestThreadLinger.count()));
    if (!accepted) return std::nullopt;
    if (auto admitted = admit(shared, std::move(*accepted))) return admitted;
  }
  return std::nullopt;
}

void start_request_thread(HttpServer::Shared& shared, ThreadRooms::Room room, Turn first);

void start_stop_thread(HttpServer::Shared& shared, ThreadRooms::Room room, ReadConnection stop);

// A request that waits for a thread while a room is free gets one, a STOP
// first a room kept for it. Called after a request is queued, and after a
// room is given back: the two orders cannot both miss each other, so none
// waits for nobody.
void serve_waiting(HttpServer::Shared& shared) {
  if (auto room = shared.stop_rooms.take()) {
    if (auto stop = shared.ready.pop(true)) start_stop_thread(shared, std::move(*room), std::move(*stop));
  }
  if (auto room = shared.request_rooms.take()) {
    if (auto ready = shared.ready.pop()) start_request_thread(shared, std::move(*room), Turn::of(std::move(*ready)));
  }
}

// Starts a request thread that owns the connection and its room; the room
// is given back when it ends, or at once if it cannot start. The thread
// then serves the requests that wait for a thread, and waits in line for
// the connections that come afterwards, until none comes.
void start_request_thread(HttpServer::Shared& shared, ThreadRooms::Room room, Turn first) {
  auto line = platform::ListenerTurn::join(shared.listener, shared.stop_signal);
  auto thread = platform::start_thread(
      "vemro-hub-requete", [shared = shared.shared_from_this(), room = std::optional(std::move(room)),
                            first = std::move(first),
                            line = line ? std::move(*line) : platform::ListenerTurn{}]() mutable {
        for (std::optional<Turn> turn = std::move(first); turn; turn = next_connection(*shared, line)) {
          handle_connection(*shared->state, std::move(turn->accepted), turn->peer, std::move(turn->head),
                            std::move(turn->share), Lane::Normal);
        }
        room.reset();
        serve_waiting(*shared);
      });
  if (thread) thread->detach();
}

// Serves a STOP whose head was read while it waited, on a thread kept for
// the stop.
void start_stop_thread(HttpServer::Shared& shared, ThreadRooms::Room room, ReadConnection stop) {
  auto thread = platform::start_thread(
      "vemro-hub-requete", [shared = shared.shared_from_this(), room = std::optional(std::move(room)),
                            stop = std::move(stop)]() mutable {
        handle_connection(*shared->state, std::move(stop.accepted), stop.peer, std::move(stop.head), std::nullopt,
                          Lane::Stop);
        room.reset();
        serve_waiting(*shared);
      });
  if (thread) thread->detach();
}

// A connection whose head was read while it waited: a STOP is served at
// once, on a thread kept for it; any other request, or a STOP that finds
// those threads busy, is served by a free request thread, or waits for the
// first one that frees.
void head_read(HttpServer::Shared& shared, ReadConnection read) {
  shared.peer_shares.stop_waiting(read.peer);
  const bool stop = is_stop_request(read.head);
  shared.ready.push(std::move(read), stop);
  serve_waiting(shared);
}

// The accept thread stands last in line: it takes a connection only when
// no request thread waits for one, and then starts a thread for it.
void accept_loop(HttpServer::Shared& shared) {
  auto turn = platform::ListenerTurn::join(shared.listener, shared.stop_signal);
  while (!shared.stop.load()) {
    auto accepted = turn ? turn->accept(std::nullopt) : shared.listener.accept(shared.stop_signal);
    if (!accepted) {
      if (accepted.error().kind != platform::IoKind::WouldBlock) std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    auto admitted = admit(shared, std::move(*accepted));
    if (!admitted) continue;
    auto room = shared.request_rooms.take();
    if (!room) {
      // Every request thread is taken: the connection waits without one,
      // its head read as it comes, for the first that frees. Its peer's
      // share is not held meanwhile.
      std::string peer = std::move(admitted->peer);
      platform::Accepted waiting = std::move(admitted->accepted);
      admitted.reset();
      park(shared, std::move(waiting), std::move(peer));
      continue;
    }
    // The new thread joins the line before this one goes to its end again.
    start_request_thread(shared, std::move(*room), std::move(*admitted));
    if (turn) {
      // Without a place in line it waits as every thread would be woken.
      if (auto rejoined = turn->rejoin(); !rejoined) turn = std::unexpected(rejoined.error());
    }
  }
}

}  // namespace

HttpServer::HttpServer(platform::SocketAddress local, std::shared_ptr<Shared> shared, std::thread accept_thread)
    : local_(local), shared_(std::move(shared)), accept_thread_(std::move(accept_thread)) {}

HttpServer::~HttpServer() {
  shared_->stop.store(true);
  shared_->stop_signal.raise();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Its thread uses the record without holding it: it ends while the
  // handle holds it.
  shared_->parked->stop();
  // Request threads that still serve a connection hold the listener: the
  // address is free at once all the same.
  shared_->listener.stop_listening();
}

platform::IoResult<std::unique_ptr<HttpServer>> start(const platform::SocketAddress& address,
                                                      std::shared_ptr<hub::HubState> state) {
  auto listener = platform::TcpListener::bind(address);
  if (!listener) return std::unexpected(listener.error());
  auto local = listener->local_address();
  if (!local) return std::unexpected(local.error());
  auto shared = std::make_shared<HttpServer::Shared>(std::move(state), std::move(*listener));
  if (!shared->stop_signal.is_open()) return std::unexpected(platform::io_error_from_errno(errno));
  auto parked = ParkedConnections::start(
      [raw = shared.get()](ReadConnection read) { head_read(*raw, std::move(read)); },
      [raw = shared.get()](const std::string& peer) { raw->peer_shares.stop_waiting(peer); });
  if (!parked) return std::unexpected(parked.error());
  shared->parked = std::move(*parked);
  auto thread = platform::start_thread("vemro-hub-ecoute", [shared] { accept_loop(*shared); });
  if (!thread) return std::unexpected(thread.error());
  return std::make_unique<HttpServer>(*local, std::move(shared), std::move(*thread));
}

}  // namespace vemro::http_server
