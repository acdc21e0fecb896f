#include "hub/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
// A stop that arrives while every request thread is taken gets this long.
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
// read already when it waited without a thread.
void handle_connection(hub::HubState& state, platform::Accepted accepted, const std::string& peer_text,
                       std::optional<hub::HeadOutcome> head, Lane lane) {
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

using Share = PeerShares<ReadConnection>::Share;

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
  PeerShares<ReadConnection> peer_shares{kRequestThreadsPerPeer, kWaitingPerPeer};
  // Set once at the start.
  std::unique_ptr<ParkedConnections> parked;
};

namespace {

// A connection that a request thread serves: its peer's share, and its
// head when it was read while the connection waited.
struct Turn {
  platform::Accepted accepted;
  std::string peer;
  std::optional<hub::HeadOutcome> head;
  Share share;
};

// Why a connection waits without a thread.
enum class Wait {
  InTurn,    // its peer holds its share: it is served in turn
  StopOnly,  // every request thread is taken: served only if it is a STOP
};

// The connection waits without a thread until its head is over, at most
// the receive time-out, or a moment when it waits only for the stop
// (unless its peer has too many waiting already).
void park(HttpServer::Shared& shared, platform::Accepted accepted, std::string peer, Wait wait) {
  if (!shared.peer_shares.start_waiting(peer)) return;  // closed without a word
  const bool in_turn = wait == Wait::InTurn;
  shared.parked->park(std::move(accepted), std::move(peer), in_turn,
                      Clock::now() + (in_turn ? kHeadDeadline : kStopDeadline));
}

// A new connection from a peer on the local networks, with a share of its
// peer's request threads. Past its share, it waits without a thread for
// its turn (the receive time-out at most for its head); off the local
// networks, it is closed without a word.
std::optional<Turn> admit(HttpServer::Shared& shared, platform::Accepted accepted) {
  std::string peer = accepted.peer.host_text();
  if (!access::is_local_peer(peer)) return std::nullopt;
  auto share = shared.peer_shares.take(peer);
  if (!share) {
    park(shared, std::move(accepted), std::move(peer), Wait::InTurn);
    return std::nullopt;
  }
  return Turn{std::move(accepted), std::move(peer), std::nullopt, std::move(*share)};
}

// The next connection that this thread takes from the listener within the
// linger time, if any, with its share.
std::optional<Turn> next_connection(HttpServer::Shared& shared, platform::ListenerTurn& turn) {
  while (!shared.stop.load()) {
    auto accepted = turn.accept(static_cast<std::uint32_t>(kRequestThreadLinger.count()));
    if (!accepted) return std::nullopt;
    if (auto admitted = admit(shared, std::move(*accepted))) return admitted;
  }
  return std::nullopt;
}

// Starts a request thread that owns the connection and its room; the room
// is given back when it ends, or at once if it cannot start. The thread
// then serves the connections of the peer that wait for its share, and
// waits in line for those that come afterwards, until none comes.
void start_request_thread(HttpServer::Shared& shared, ThreadRooms::Room room, Turn first) {
  auto line = platform::ListenerTurn::join(shared.listener, shared.stop_signal);
  auto thread = platform::start_thread(
      "vemro-hub-requete", [shared = shared.shared_from_this(), room = std::optional(std::move(room)),
                            first = std::move(first),
                            line = line ? std::move(*line) : platform::ListenerTurn{}]() mutable {
        std::optional<Turn> turn = std::move(first);
        while (turn) {
          handle_connection(*shared->state, std::move(turn->accepted), turn->peer, std::move(turn->head),
                            Lane::Normal);
          if (auto next = turn->share.pass_on(kRequestThreadLinger)) {
            turn->accepted = std::move(next->accepted);
            turn->peer = std::move(next->peer);
            turn->head = std::move(next->head);
            continue;
          }
          turn = next_connection(*shared, line);
        }
        // Its room is free: the requests that wait for one are offered
        // again.
        room.reset();
        shared->parked->ring();
      });
  if (thread) thread->detach();
}

// Serves a STOP whose head was read while it waited, on a thread kept for
// the stop; that thread's end offers the STOPs that wait for one again.
void start_stop_thread(HttpServer::Shared& shared, ThreadRooms::Room room, ReadConnection stop) {
  auto thread = platform::start_thread(
      "vemro-hub-requete", [shared = shared.shared_from_this(), room = std::optional(std::move(room)),
                            stop = std::move(stop)]() mutable {
        handle_connection(*shared->state, std::move(stop.accepted), stop.peer, std::move(stop.head), Lane::Stop);
        room.reset();
        shared->parked->ring();
      });
  if (thread) thread->detach();
}

// A connection whose head was read while it waited: a STOP is served at
// once, on a thread kept for it (handed back to wait for one when all are
// busy); any other request is served by a thread of its peer's share, in
// turn. When every request thread is taken, one that waits in turn is
// handed back to wait for one; one that came while they all were is
// closed without a word.
std::optional<ReadConnection> head_read(HttpServer::Shared& shared, ReadConnection read) {
  if (is_stop_request(read.head)) {
    auto room = shared.stop_rooms.take();
    if (!room) return read;
    shared.peer_shares.stop_waiting(read.peer);
    start_stop_thread(shared, std::move(*room), std::move(read));
    return std::nullopt;
  }
  const std::string peer = read.peer;
  auto now = shared.peer_shares.take_or_wait(peer, std::move(read));
  if (!now) return std::nullopt;
  auto room = shared.request_rooms.take();
  if (!room) {
    if (!now->second.in_turn) return std::nullopt;
    return now->first.give_back_with(std::move(now->second));
  }
  start_request_thread(shared, std::move(*room),
                       Turn{std::move(now->second.accepted), std::move(now->second.peer), std::move(now->second.head),
                            std::move(now->first)});
  return std::nullopt;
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
      // Every request thread is taken: the connection waits briefly, to be
      // served if it is a STOP. Its peer's share is not held meanwhile.
      std::string peer = std::move(admitted->peer);
      platform::Accepted waiting = std::move(admitted->accepted);
      admitted.reset();
      park(shared, std::move(waiting), std::move(peer), Wait::StopOnly);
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
      [raw = shared.get()](ReadConnection read) { return head_read(*raw, std::move(read)); },
      [raw = shared.get()](const std::string& peer) { raw->peer_shares.stop_waiting(peer); });
  if (!parked) return std::unexpected(parked.error());
  shared->parked = std::move(*parked);
  auto thread = platform::start_thread("vemro-hub-ecoute", [shared] { accept_loop(*shared); });
  if (!thread) return std::unexpected(thread.error());
  return std::make_unique<HttpServer>(*local, std::move(shared), std::move(*thread));
}

}  // namespace vemro::http_server
