// GET /hub/v1/info from 32 clients at once on loopback, one request per
// connection (the server closes each): requests per second, and the
// latency of one request (connect to end of answer) at the median and the
// 99th percentile.

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>

#include "hub/http_server.hpp"
#include "hub/hub_state.hpp"
#include "loopback_clients.hpp"
#include "smoke.hpp"

namespace vemro::hub {
namespace {

constexpr int kClients = 32;
const int kRequestsPerClient = vemro::bench::sized(200, 10);
constexpr std::string_view kRequest = "GET /hub/v1/info HTTP/1.1\r\nHost: hub\r\n\r\n";

void BM_InfoFrom32Clients(benchmark::State& state) {
  auto hub = std::make_shared<HubState>("Vemro Link", "Vemro Link", true, 42);
  auto server = http_server::start(platform::SocketAddress::loopback_v4(0), hub);
  if (!server) {
    state.SkipWithError(server.error().text.c_str());
    return;
  }
  const platform::SocketAddress address = (*server)->local_address();
  bench::Latencies latencies;
  for (auto _ : state) bench::one_round(address, kRequest, kClients, kRequestsPerClient, latencies);
  bench::report(state, latencies);
}

BENCHMARK(BM_InfoFrom32Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(vemro::bench::sized(5, 1));

}  // namespace
}  // namespace vemro::hub
