#include "server/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "platform/bell.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/thread.hpp"
#include "platform/wake_signal.hpp"
#include "server/access.hpp"
#include "server/connection.hpp"
#include "server/ready_requests.hpp"
#include "server/thread_rooms.hpp"
#include "server/waiting_room.hpp"

namespace vemro::http_server {

namespace {

using std::chrono::milliseconds;

// After a failed accept (no descriptor left, say), the thread pauses this
// long while room is made.
constexpr milliseconds kAcceptErrorPause{10};
// A request thread that has served its connection waits this long for the
// next one before it ends: clients that poll reuse the threads instead of
// paying for a new one (its start, its end, the switches) each request.
constexpr milliseconds kRequestThreadLinger{2'000};

}  // namespace

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::min<std::uint64_t>(kReservedDescriptors, descriptor_limit / 2);
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxConnections, descriptor_limit - reserve));
}

struct HttpServer::Shared : std::enable_shared_from_this<HttpServer::Shared> {
  Shared(std::shared_ptr<RequestHandler> request_handler, platform::TcpListener tcp_listener)
      : handler(std::move(request_handler)), listener(std::move(tcp_listener)) {}

  std::shared_ptr<RequestHandler> handler;
  // Request threads that wait for their next connection take it from the
  // listener themselves.
  platform::TcpListener listener;
  std::atomic<bool> stop{false};
  // Raised with `stop`: it ends every thread's wait for a connection.
  platform::WakeSignal stop_signal;
  // Rung for each whole request that waits: it wakes one idle request
  // thread.
  platform::Bell ready_bell;
  ThreadRooms request_rooms{kMaxRequestThreads};
  ThreadRooms stop_rooms{kStopRoom};
  ReadyRequests ready{kMaxRequestThreads, kThreadsPerAddress, kSpareThreads, kMachineThreads,
                     [this](const Connection& request, bool watched) { room->watch_end(request, watched); }};
  // Request threads that wait for work.
  std::atomic<unsigned> idle{0};
  std::atomic<std::uint64_t> next_id{0};
  // Set once at the start.
  std::unique_ptr<WaitingRoom> room;
};

namespace {

using Shared = HttpServer::Shared;

using Taken = ReadyRequests::Taken;

// A new connection: closed without a word off the local networks, else
// its first bytes are read, as far as they have come: connections that
// come by the thousand must not wait behind each other's long heads. Its
// request, when whole already, is given back to be served; otherwise the
// connection waits.
std::unique_ptr<Connection> admit(Shared& shared, platform::Accepted accepted) {
  std::string peer = accepted.peer.host_text();
  if (!access::is_local_peer(peer)) return nullptr;
  auto connection =
      std::make_unique<Connection>(std::move(accepted.stream), std::move(peer), shared.next_id.fetch_add(1),
                                   shared.room->admit(), shared.room->charge(), Clock::now());
  connection->read_first_bytes(*shared.handler, Clock::now());
  switch (connection->stage()) {
    case Connection::Stage::Ready: return connection;
    case Connection::Stage::Done: return nullptr;
    default: shared.room->take(std::move(connection)); return nullptr;
  }
}

// A whole request, told by the handler what it may wait for once served
// (a stop is served apart).
void note_waits(Shared& shared, Connection& request) {
  if (request.kind() == Verdict::Kind::Stop) return;
  request.set_waits(shared.handler->waits_for(request.request(), request.kind()));
}

// Answers a whole request; an answer that the socket does not take at
// once, or a peer that still sends, goes on without this thread. A request
// whose peer has gone while it waited is dropped unanswered, its answer
// never made; a stop is carried out all the same. One served as it came
// is not looked at: that costs a system call for each request.
void serve(Shared& shared, Taken taken) {
  std::unique_ptr<Connection> connection = std::move(taken.request);
  if (taken.waited && connection->gone()) return;
  HttpAnswer answer = shared.handler->serve(connection->request(), connection->kind());
  connection->answer(std::move(answer), Clock::now());
  if (connection->stage() != Connection::Stage::Done) shared.room->take(std::move(connection));
}

void start_request_thread(Shared& shared, ThreadRooms::Room room, Taken first);
void start_stop_thread(Shared& shared, ThreadRooms::Room room, std::unique_ptr<Connection> stop);

// Finds a thread for the whole requests that wait: a stop gets one of the
// threads kept for it; an idle request thread is woken, else a request
// thread started while there is room. Called after a request is queued,
// and after a thread ends: the two orders cannot both miss each other, so
// none waits for nobody.
void serve_waiting(Shared& shared) {
  for (;;) {
    auto room = shared.stop_rooms.take();
    if (!room) break;
    auto stop = shared.ready.pop_stop();
    if (!stop) break;
    start_stop_thread(shared, std::move(*room), std::move(stop));
  }
  if (shared.ready.empty()) return;
  if (shared.idle.load() > 0) return shared.ready_bell.ring();
  if (auto room = shared.request_rooms.take()) start_request_thread(shared, std::move(*room), {});
}

// A whole request for which no thread is at hand: it waits for the first
// that frees.
void queue(Shared& shared, std::unique_ptr<Connection> request) {
  shared.ready.push(std::move(request));
  serve_waiting(shared);
}

// A whole request that this thread took: served here if it may have one
// more thread (its address's share, the machine's bound), else it waits
// its turn.
Taken take_own(Shared& shared, std::unique_ptr<Connection> request) {
  if (!request) return {};
  note_waits(shared, *request);
  if (auto turn = shared.ready.begin(*request)) return {std::move(request), std::move(*turn)};
  queue(shared, std::move(request));
  return {};
}

// Another idle request thread is woken while more requests may be taken
// than this one took: a turn given back may let several go (its address's
// share, the spare threads, the machine's bound), and nothing else would
// wake one for them. Only a look at the count while none is idle.
void wake_another(Shared& shared) {
  if (shared.idle.load() > 0 && !shared.ready.empty()) shared.ready_bell.ring();
}

// The work of a request thread: the request it starts with, then the
// whole requests that wait, then the connections it takes from the
// listener, until none comes within the linger time. Without a place in
// the line, it ends once no request waits.
void run_request_thread(Shared& shared, platform::ListenerTurn* line, Taken next) {
  for (;;) {
    if (next) serve(shared, std::move(next));
    if (shared.stop.load()) return;
    if ((next = shared.ready.pop())) {
      wake_another(shared);
      continue;
    }
    // Counted idle before its last look at the queue: a request queued
    // after that look finds it counted and rings.
    shared.idle.fetch_add(1);
    if ((next = shared.ready.pop())) {
      shared.idle.fetch_sub(1);
      wake_another(shared);
      continue;
    }
    auto woken = line != nullptr ? line->wait(static_cast<std::uint32_t>(kRequestThreadLinger.count()))
                                 : platform::ListenerTurn::Wake{};
    shared.idle.fetch_sub(1);
    if (!woken) {
      shared.room->press();
      std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    switch (woken->kind) {
      case platform::ListenerTurn::Wake::Kind::Connection:
        next = take_own(shared, admit(shared, std::move(*woken->accepted)));
        break;
      case platform::ListenerTurn::Wake::Kind::Bell: break;
      case platform::ListenerTurn::Wake::Kind::Signal: return;
      case platform::ListenerTurn::Wake::Kind::TimedOut:
        if (!(next = shared.ready.pop())) return;
        break;
    }
  }
}

// Starts a request thread that owns its room (given back when it ends, or
// at once if it cannot start) and joins the line for the listener's
// connections before this thread goes on.
void start_request_thread(Shared& shared, ThreadRooms::Room room, Taken first) {
  auto line = platform::ListenerTurn::join(shared.listener, shared.stop_signal, &shared.ready_bell);
  auto thread = platform::start_thread(
      "vemro-hub-requete", [shared = shared.shared_from_this(), room = std::optional(std::move(room)),
                            line = std::move(line), first = std::move(first)]() mutable {
        run_request_thread(*shared, line ? &*line : nullptr, std::move(first));
        room.reset();
        serve_waiting(*shared);
      });
  if (thread) thread->detach();
}

// Serves the stops that wait, on a thread kept for them.
void start_stop_thread(Shared& shared, ThreadRooms::Room room, std::unique_ptr<Connection> stop) {
  auto thread = platform::start_thread(
      "vemro-hub-requete",
      [shared = shared.shared_from_this(), room = std::optional(std::move(room)), stop = std::move(stop)]() mutable {
        for (auto next = std::move(stop); next; next = shared->ready.pop_stop()) serve(*shared, {std::move(next), {}});
        room.reset();
        serve_waiting(*shared);
      });
  if (thread) thread->detach();
}

// A whole request taken by the accept thread, or read by the waiting
// thread: a stop goes to a thread kept for it when one is free, any
// request to a new request thread while there is room; otherwise it waits
// for the first thread that frees.
void hand_over(Shared& shared, std::unique_ptr<Connection> request) {
  note_waits(shared, *request);
  if (request->kind() == Verdict::Kind::Stop) {
    if (auto room = shared.stop_rooms.take()) return start_stop_thread(shared, std::move(*room), std::move(request));
  }
  if (shared.idle.load() == 0) {
    if (auto room = shared.request_rooms.take()) {
      if (auto turn = shared.ready.begin(*request)) {
        return start_request_thread(shared, std::move(*room), {std::move(request), std::move(*turn)});
      }
    }
  }
  queue(shared, std::move(request));
}

// The accept thread stands last in line: it takes connections only when no
// request thread waits for one, and then every connection that waits, so
// that the system's queue of them stays short and a newcomer's stop is not
// kept there behind a crowd.
void accept_loop(Shared& shared) {
  auto turn = platform::ListenerTurn::join(shared.listener, shared.stop_signal);
  while (turn && !shared.stop.load()) {
    auto woken = turn->wait(std::nullopt);
    if (!woken) {
      shared.room->press();
      std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    if (woken->kind != platform::ListenerTurn::Wake::Kind::Connection) continue;
    bool handed = false;
    for (auto accepted = std::move(woken->accepted); accepted && !shared.stop.load();) {
      if (auto request = admit(shared, std::move(*accepted))) {
        hand_over(shared, std::move(request));
        handed = true;
      }
      accepted.reset();
      if (auto next = shared.listener.accept(0)) {
        accepted = std::move(*next);
      } else if (next.error().kind != platform::IoKind::WouldBlock) {
        shared.room->press();
      }
    }
    // A new thread joins the line before this one goes to its end again.
    if (!handed) continue;
    if (auto rejoined = turn->rejoin(); !rejoined) turn = std::unexpected(rejoined.error());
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
  shared_->room->stop();
  // Request threads that still serve a connection hold the listener: the
  // address is free at once all the same.
  shared_->listener.stop_listening();
}

std::size_t HttpServer::held_bytes() const { return shared_->room->held_bytes(); }

platform::IoResult<std::unique_ptr<HttpServer>> start(const platform::SocketAddress& address,
                                                      std::shared_ptr<RequestHandler> handler) {
  const std::size_t cap = connection_cap(platform::raise_descriptor_limit());
  return start(address, std::move(handler), {cap, kMaxWaitingBytes});
}

platform::IoResult<std::unique_ptr<HttpServer>> start(const platform::SocketAddress& address,
                                                      std::shared_ptr<RequestHandler> handler,
                                                      WaitingRoom::Limits limits) {
  auto listener = platform::TcpListener::bind(address);
  if (!listener) return std::unexpected(listener.error());
  auto local = listener->local_address();
  if (!local) return std::unexpected(local.error());
  auto shared = std::make_shared<HttpServer::Shared>(std::move(handler), std::move(*listener));
  if (!shared->stop_signal.is_open() || !shared->ready_bell.is_open()) {
    return std::unexpected(platform::io_error_from_errno(errno));
  }
  auto room = WaitingRoom::start(
      *shared->handler, limits,
      [raw = shared.get()](std::unique_ptr<Connection> request) { hand_over(*raw, std::move(request)); },
      [raw = shared.get()](std::uint64_t id) { raw->ready.probe(id); });
  if (!room) return std::unexpected(room.error());
  shared->room = std::move(*room);
  auto thread = platform::start_thread("vemro-hub-ecoute", [shared] { accept_loop(*shared); });
  if (!thread) return std::unexpected(thread.error());
  return std::make_unique<HttpServer>(*local, std::move(shared), std::move(*thread));
}

}  // namespace vemro::http_server
