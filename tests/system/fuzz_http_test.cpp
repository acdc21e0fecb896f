// Random HTTP requests to the running hub program on its simulated
// machine, whole requests damaged anywhere (request line, header fields,
// lengths, bodies), each on a connection of its own. Every request gets an
// answer, never a 5xx; a refusal of an API request carries a JSON error
// text; the hub still answers a clean request at the end.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/hub_process.hpp"
#include "hub/raw_client.hpp"
#include "system/fuzz_support.hpp"

namespace vemro::hub {
namespace {

using testing::Headers;
using testing::request_text;

// Replaced by the hub's pairing code when the request is sent: a rotated
// code (after too many wrong ones) does not end the run.
constexpr std::string_view kCode = "@CODE@";

std::vector<std::string> http_samples() {
  const Headers paired = {{"Authorization", "Bearer " + std::string(kCode)},
                          {"X-Vemro-Client", "T%C3%A9l%C3%A9phone"},
                          {"X-Vemro-Device", "fuzz-1"},
                          {"X-Vemro-Lang", "en"}};
  return {
      request_text("GET", "/hub/v1/status", paired),
      request_text("GET", "/hub/v1/view?since=0", paired),
      request_text("GET", "/hub/v1/info"),
      request_text("OPTIONS", "/hub/v1/call", {{"Origin", "http://studio"}}),
      request_text("POST", "/hub/v1/call", paired, R"({"op":"jog","args":{"dx":1,"dy":0,"dz":0,"feed":500}})"),
      request_text("POST", "/hub/v1/call", paired, R"({"op":"command","args":{"line":"G0 X1 Y2"}})"),
      request_text("POST", "/hub/v1/jobs", paired, R"({"file":"a.nc","gcode":"G0 X1\nG1 X2 F100\n"})"),
      request_text("POST", "/hub/v1/jobs/1/start", paired, R"({"confirmation":1})"),
      request_text("DELETE", "/hub/v1/jobs/1", paired),
      request_text("GET", "/hub/v1/profile", paired),
      request_text("PUT", "/hub/v1/profile", paired, R"({"name":"Atelier","work_area":[300,200,50]})"),
      request_text("POST", "/hub/v1/stop", paired),
      request_text("GET", "/pendant/../../etc/passwd"),
  };
}

std::vector<std::string> http_tokens() {
  return {"\r\n",
          "\n",
          "\r\n\r\n",
          ": ",
          ":",
          " ",
          "\t",
          "%",
          "%00",
          "%C3%A9",
          "%E2%80%AE",
          "\xC3",
          "\xE2\x80\x80",
          "HTTP/1.0",
          "HTTP/2",
          "Content-Length: ",
          "Content-Length: 68157441",
          "Transfer-Encoding: chunked",
          "Authorization: Bearer ",
          "X-Vemro-Device: ",
          "X-Vemro-Lang: ",
          "?since=",
          "/hub/v1/",
          "..",
          "//",
          "{",
          "}"};
}

// The whole exchange of one damaged request; what is wrong with it.
std::string exchange(std::uint16_t port, const std::string& code, std::string request, const char* from) {
  for (std::size_t at = request.find(kCode); at != std::string::npos; at = request.find(kCode, at)) {
    request.replace(at, kCode.size(), code);
  }
  testing::Client client(port, from);
  if (!client.connected()) return "no connection to the hub";
  client.send(request);
  client.shutdown_write();
  const std::string raw = client.read_all(testing::kBoundMs);
  if (raw.empty()) return "no answer";
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12 || raw.find("\r\n\r\n") == std::string::npos) {
    return "an answer that is not HTTP: " + fuzz::printable(raw, 200);
  }
  const testing::Reply reply = testing::parse_reply(raw);
  if (reply.status >= 500 || reply.status < 100) return "status " + std::to_string(reply.status) + ": " + reply.body;
  if (const auto length = reply.header("Content-Length"); !length || *length != std::to_string(reply.body.size())) {
    if (!request.starts_with("HEAD ")) return "a Content-Length that is not the body's: " + length.value_or("none");
  }
  if (reply.status < 400) return {};
  // The server's own answer to a request it cannot read, and the
  // front-end's, are plain text; every API refusal is a JSON error.
  const std::string type = reply.header("Content-Type").value_or("");
  if (type.starts_with("text/plain")) {
    return reply.body.empty() ? "a plain refusal without a text" : std::string();
  }
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("error") || !body["error"].is_string()) {
    return "a refusal without a JSON error: " + fuzz::printable(reply.body, 200);
  }
  return {};
}

TEST(FuzzHttp, TheHubAnswersDamagedRequestsClearly) {
  testing::RunningHub hub({"--virtuelle"});
  ASSERT_TRUE(hub.started()) << hub.output();
  const fuzz::Budget budget = fuzz::Budget::of_door(3230, 2.0);
  fuzz::Mutator mutator(http_samples(), http_tokens(), budget.seed);
  // Requests come from several loopback addresses, as several devices.
  const char* const peers[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  int round = 0;
  const fuzz::Rounds rounds = fuzz::run("HTTP requests", budget, mutator, [&](const std::string& input) {
    return exchange(hub.port(), hub.kept_code(), input, peers[round++ % 3]);
  });
  EXPECT_EQ(rounds.failure, "");
  EXPECT_GT(rounds.count, static_cast<int>(mutator.samples().size()));
  std::cout << "[ fuzz ] HTTP requests: " << rounds.count << " requests\n";

  const testing::Reply info = testing::get(hub.port(), "/hub/v1/info");
  EXPECT_EQ(info.status, 200) << info.body;
}

}  // namespace
}  // namespace vemro::hub
