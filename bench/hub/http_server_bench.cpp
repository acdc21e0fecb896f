// GET /hub/v1/info from 32 clients at once on loopback, one request per
// connection (the server closes each): requests per second, and the
// latency of one request (connect to end of answer) at the median and the
// 99th percentile. Then the time from the last byte of a request that was
// read while it waited without a thread to the end of its answer, while 64
// slow peers hold connections whose heads never end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/router.hpp"
#include "server/http_server.hpp"
#include "hub/hub_state.hpp"
#include "loopback_clients.hpp"
#include "smoke.hpp"

namespace vemro::hub {
namespace {

constexpr int kClients = 32;
const int kRequestsPerClient = vemro::bench::sized(200, 10);
constexpr std::string_view kRequest = "GET /hub/v1/info HTTP/1.1\r\nHost: hub\r\n\r\n";

// A hub's server on loopback, with no machine; none (the benchmark told)
// when it cannot start.
std::unique_ptr<http_server::HttpServer> start_server(benchmark::State& state) {
  auto hub = std::make_shared<HubState>("Vemro Link", "Vemro Link", true, 42);
  auto server = http_server::start(platform::SocketAddress::loopback_v4(0), service::request_handler(hub));
  if (!server) {
    state.SkipWithError(server.error().text.c_str());
    return nullptr;
  }
  return std::move(*server);
}

void BM_InfoFrom32Clients(benchmark::State& state) {
  const auto server = start_server(state);
  if (!server) return;
  const platform::SocketAddress address = server->local_address();
  bench::Latencies latencies;
  for (auto _ : state) bench::one_round(address, kRequest, kClients, kRequestsPerClient, latencies);
  bench::report(state, latencies);
}

BENCHMARK(BM_InfoFrom32Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(vemro::bench::sized(5, 1));

void BM_WaitingToServedWith64SlowPeers(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto server = start_server(state);
  if (!server) return;
  const platform::SocketAddress address = server->local_address();
  std::vector<platform::TcpStream> slow;
  for (int i = 0; i < 64; ++i) {
    auto stream = platform::TcpStream::connect(address, 5000, bench::client_address(i));
    if (!stream || !stream->write_all("G")) {
      state.SkipWithError("a slow peer could not connect");
      return;
    }
    slow.push_back(std::move(*stream));
  }
  const int requests = vemro::bench::sized(200, 5);
  bench::Latencies latencies;
  for (auto _ : state) {
    for (int r = 0; r < requests; ++r) {
      auto stream = platform::TcpStream::connect(address, 5000, bench::client_address(100));
      if (!stream || !stream->write_all("GET /hub/v1/info HTTP/1.1\r\n")) {
        ++latencies.failures;
        continue;
      }
      // The head's end comes later: the request waits without a thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const auto whole = Clock::now();
      std::uint8_t buffer[8192];
      std::size_t received = 0;
      if (stream->write_all("\r\n")) {
        for (auto got = stream->read(buffer); got && *got > 0; got = stream->read(buffer)) received += *got;
      }
      if (received == 0) {
        ++latencies.failures;
        continue;
      }
      latencies.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - whole).count());
    }
  }
  bench::report(state, latencies);
}

BENCHMARK(BM_WaitingToServedWith64SlowPeers)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vemro::bench::sized(3, 1));

}  // namespace
}  // namespace vemro::hub
