#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/io_error.hpp"
#include "platform/resolve.hpp"
#include "server/request_handler.hpp"
#include "server/waiting_room.hpp"

// The hub's HTTP/1.1 server: one listener, the accept thread
// "vemro-hub-ecoute", the reader of the waiting connections
// "vemro-hub-attente", and "vemro-hub-requete" threads, at most 64 at
// once, that serve whole requests. Each connection carries one request and
// its answer; there is no keep-alive, chunked coding or TLS.
//
// No peer's slowness holds a thread: a request thread takes a connection
// from the listener and serves it when its request came whole with it, as
// most do; any other connection waits without a thread while its bytes
// are read as they come (every byte, head and body), and is served by the
// first free thread once its request is whole. An idle request thread
// takes such a request before it waits for the listener. The handler
// judges each head as soon as it is whole: a refusal is answered at once,
// and a paired emergency stop is served at once, before every other
// request, on a few threads kept for it if every request thread is taken.
// Requests that may wait for the machine, the handler says which once
// they are whole, are served on a bound of the request threads, whatever
// their addresses: the others stay for what is answered at once.
namespace vemro::http_server {

inline constexpr unsigned kMaxRequestThreads = 64;
inline constexpr unsigned kStopRoom = 4;
// The request threads that serve one address at once, at most: the others
// are kept for the other devices.
inline constexpr unsigned kThreadsPerAddress = kMaxRequestThreads / 2;
// The request threads that only an address with none may take: however
// many requests a few addresses keep in flight, another device is served
// at once.
inline constexpr unsigned kSpareThreads = 8;
// The request threads that serve requests that may wait for the machine
// at once, all addresses together: however many devices keep such
// requests waiting (a console line behind a long dwell, say), 48 threads
// stay for another device's pause and status.
inline constexpr unsigned kMachineThreads = 16;
// Connections alive at once, at most: below the limit on descriptors by
// what the rest of the program needs.
inline constexpr std::size_t kMaxConnections = 16'384;
inline constexpr std::size_t kReservedDescriptors = 256;
// Memory held, at most, by the connections: requests still being read,
// answers not yet written.
inline constexpr std::size_t kMaxWaitingBytes = std::size_t{512} << 20;

// The bound on connections alive at once under a limit on descriptors.
std::size_t connection_cap(std::uint64_t descriptor_limit);

class HttpServer {
 public:
  struct Shared;

  HttpServer(platform::SocketAddress local, std::shared_ptr<Shared> shared, std::thread accept_thread);
  // Stops accepting and joins the accept thread; request threads are not
  // waited for.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address as bound (with the port the system chose for port 0).
  const platform::SocketAddress& local_address() const { return local_; }
  // The memory the connections hold, as counted against its bound.
  std::size_t held_bytes() const;

 private:
  platform::SocketAddress local_;
  std::shared_ptr<Shared> shared_;
  std::thread accept_thread_;
};

// Raises the limit on descriptors as far as the system allows, binds the
// address, then starts the threads, with the bounds that limit allows.
platform::IoResult<std::unique_ptr<HttpServer>> start(const platform::SocketAddress& address,
                                                      std::shared_ptr<RequestHandler> handler);
// The same within the given bounds.
platform::IoResult<std::unique_ptr<HttpServer>> start(const platform::SocketAddress& address,
                                                      std::shared_ptr<RequestHandler> handler,
                                                      WaitingRoom::Limits limits);

}  // namespace vemro::http_server
