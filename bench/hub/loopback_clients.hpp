#pragma once

// Many clients at once against the hub's server on loopback, one request
// per connection (the server closes each), and the figures a benchmark
// reports of them: requests per second and the latency of one request
// (connect to end of answer) at the median and the 99th percentile. Each
// client connects from a loopback address of its own, as the device it
// stands for would.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tcp_stream.hpp"

namespace vemro::hub::bench {

struct Latencies {
  std::vector<double> ms;
  std::int64_t failures = 0;
};

// The address client `index` (0 to 252) connects from: 127.0.0.2 on.
inline platform::SocketAddress client_address(int index) {
  return platform::SocketAddress::v4({127, 0, 0, static_cast<std::uint8_t>(2 + index)}, 0);
}

// One request on a new connection from `from`; its latency in
// milliseconds, or a negative value when it failed.
inline double one_request(const platform::SocketAddress& address, std::string_view request,
                          const platform::SocketAddress& from) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto stream = platform::TcpStream::connect(address, 5000, from);
  if (!stream || !stream->write_all(request)) return -1;
  std::uint8_t buffer[8192];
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

// `clients` threads at once, each making `requests` requests in a row.
inline void one_round(const platform::SocketAddress& address, std::string_view request, int clients, int requests,
                      Latencies& into) {
  std::vector<std::vector<double>> per_client(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      per_client[c].reserve(requests);
      for (int r = 0; r < requests; ++r) per_client[c].push_back(one_request(address, request, client_address(c)));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& list : per_client) {
    for (const double latency : list) {
      if (latency < 0) {
        ++into.failures;
      } else {
        into.ms.push_back(latency);
      }
    }
  }
}

inline void report(benchmark::State& state, Latencies& latencies) {
  std::sort(latencies.ms.begin(), latencies.ms.end());
  const auto percentile = [&](double p) {
    return latencies.ms.empty() ? 0.0 : latencies.ms[static_cast<std::size_t>(p * (latencies.ms.size() - 1))];
  };
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.ms.size()));
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
  state.counters["failed"] = static_cast<double>(latencies.failures);
}

}  // namespace vemro::hub::bench
