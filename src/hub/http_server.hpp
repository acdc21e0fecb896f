#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/io_error.hpp"
#include "platform/resolve.hpp"

namespace vemro::hub {
class HubState;
}

// The hub's HTTP/1.1 server: one listener, the accept thread
// "vemro-hub-ecoute", and "vemro-hub-requete" threads, at most 64 at once,
// each serving one connection at a time; a thread that has served one
// waits a moment for the next before it ends, so that polling clients do
// not start a thread per request. Each connection carries one request and
// its answer; there is no keep-alive, chunked coding or TLS.
//
// A slow or hostile peer cannot starve the hub: every request has an
// overall deadline besides the time-out of each read, a body is held only
// as it arrives, and the pairing code is checked before a large body is
// read. One peer address holds at most 16 of the request threads while
// they read its requests, so that its slow requests cannot take them all;
// past its share, or while every request thread is taken, a connection
// waits without a thread (64 at most per peer), its head read as it comes
// (a head still unfinished after the receive time-out is dropped), and is
// then served by the first thread that frees, none closed unanswered.
// Whichever way a connection waits, a STOP (POST /hub/v1/stop, or its
// CORS preflight) among them is served at once, on a few threads kept for
// it that nothing else ever holds.
namespace vemro::http_server {

inline constexpr unsigned kMaxRequestThreads = 64;
inline constexpr unsigned kRequestThreadsPerPeer = 16;
inline constexpr unsigned kWaitingPerPeer = 64;
inline constexpr unsigned kStopRoom = 4;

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

 private:
  platform::SocketAddress local_;
  std::shared_ptr<Shared> shared_;
  std::thread accept_thread_;
};

// Binds the address, then starts the accept thread.
platform::IoResult<std::unique_ptr<HttpServer>> start(const platform::SocketAddress& address,
                                                      std::shared_ptr<hub::HubState> state);

}  // namespace vemro::http_server
