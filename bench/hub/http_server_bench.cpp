// GET /hub/v1/info from 32 clients at once on loopback, one request per
// connection (the server closes each): requests per second, and the
// latency of one request (connect to end of answer) at the median and the
// 99th percentile.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/http_server.hpp"
#include "hub/hub_state.hpp"
#include "platform/tcp_stream.hpp"

namespace vemro::hub {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr int kRequestsPerClient = 200;
constexpr std::string_view kRequest = "GET /hub/v1/info HTTP/1.1\r\nHost: hub\r\n\r\n";

// One request on a new connection; its latency in milliseconds, or a
// negative value when it failed.
double one_request(const platform::SocketAddress& address) {
  const auto start = Clock::now();
  auto stream = platform::TcpStream::connect(address, 5000);
  if (!stream || !stream->write_all(kRequest)) return -1;
  std::uint8_t buffer[4096];
  std::size_t received = 0;
  for (;;) {
    auto got = stream->read(buffer);
    if (!got) return -1;
    if (*got == 0) break;
    received += *got;
  }
  if (received == 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_InfoFrom32Clients(benchmark::State& state) {
  auto hub = std::make_shared<HubState>("Vemro Link", "Vemro Link", true, 42);
  auto server = http_server::start(platform::SocketAddress::loopback_v4(0), hub);
  if (!server) {
    state.SkipWithError(server.error().text.c_str());
    return;
  }
  const platform::SocketAddress address = (*server)->local_address();
  std::vector<double> latencies;
  std::int64_t failures = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_client(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        per_client[c].reserve(kRequestsPerClient);
        for (int r = 0; r < kRequestsPerClient; ++r) per_client[c].push_back(one_request(address));
      });
    }
    for (auto& client : clients) client.join();
    for (const auto& list : per_client) {
      for (double latency : list) {
        if (latency < 0) {
          ++failures;
        } else {
          latencies.push_back(latency);
        }
      }
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
  };
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
  state.counters["failed"] = static_cast<double>(failures);
}

BENCHMARK(BM_InfoFrom32Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vemro::hub
