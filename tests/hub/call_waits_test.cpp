// What a whole request may wait for once served, as the hub tells the
// server: the calls whose command never waits behind the controller's
// lines, told from a small body only, and the routes that may wait for the
// machine.

#include "hub/call_waits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hub/router.hpp"

namespace vemro::service {
namespace {

using http_server::HttpRequest;
using http_server::Verdict;
using http_server::Waits;

// A pause whose body is `size` bytes long.
std::string padded_pause(std::size_t size) {
  const std::string start = R"({"op":"pause","args":{"pad":")";
  const std::string end = R"("}})";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(CallWaits, TellsTheCommandsAnsweredAtOnceFromASmallBody) {
  struct CallCase {
    std::string body;
    Waits waits;
  };
  const CallCase cases[] = {
      {R"({"op":"pause"})", Waits::Nothing},
      {R"({"op":"pause","args":{"retract":true}})", Waits::Nothing},
      {R"({"op":"emergency_stop","args":7})", Waits::Nothing},
      {R"({"op":"jog_cancel"})", Waits::Nothing},
      {R"({"op":"spindle_off"})", Waits::Nothing},
      {R"({"op":"abort_job"})", Waits::Nothing},
      {R"({"op":"jog_heartbeat"})", Waits::Nothing},
      {R"({"op":"command","args":{"line":"G0 X1"}})", Waits::Machine},
      {R"({"op":"jog","args":{"dx":1,"dy":0,"dz":0,"feed":100}})", Waits::Machine},
      {R"({"op":"start_job","args":{"gcode":"G0 X1"}})", Waits::Machine},
      {R"({"op":"resume","args":{"confirmation":1}})", Waits::Machine},
      // As the call reads it: a repeated key keeps its last value.
      {R"({"op":"pause","op":"command","args":{"line":"G0 X1"}})", Waits::Machine},
      {R"({"op":"command","op":"pause"})", Waits::Nothing},
      // Names are exact; what does not name a command counts as waiting.
      {R"({"op":"Pause"})", Waits::Machine},
      {R"({"op":7})", Waits::Machine},
      {R"(["pause"])", Waits::Machine},
      {R"({"op":"pause")", Waits::Machine},
      {"", Waits::Machine},
      {padded_pause(kToldCallBody), Waits::Nothing},
      {padded_pause(kToldCallBody + 1), Waits::Machine},
  };
  for (const auto& c : cases) EXPECT_EQ(call_waits(c.body), c.waits) << c.body.substr(0, 80);
}

TEST(CallWaits, TellsWhichRoutesMayWaitForTheMachine) {
  struct RouteCase {
    const char* method;
    const char* target;
    Verdict::Kind kind;
    const char* body;
    Waits waits;
  };
  const RouteCase cases[] = {
      {"GET", "/hub/v1/status", Verdict::Kind::Paired, "", Waits::Nothing},
      {"GET", "/hub/v1/view?since=3", Verdict::Kind::Paired, "", Waits::Nothing},
      {"GET", "/hub/v1/jobs", Verdict::Kind::Paired, "", Waits::Nothing},
      {"DELETE", "/hub/v1/jobs/3", Verdict::Kind::Paired, "", Waits::Nothing},
      {"GET", "/hub/v1/profile", Verdict::Kind::Paired, "", Waits::Nothing},
      {"POST", "/hub/v1/jobs", Verdict::Kind::Paired, R"({"gcode":"G0 X1"})", Waits::Machine},
      {"POST", "/hub/v1/jobs/3/start/", Verdict::Kind::Paired, R"({"confirmation":1})", Waits::Machine},
      {"PUT", "/hub/v1/profile", Verdict::Kind::Paired, "{}", Waits::Machine},
      {"POST", "/hub/v1/call", Verdict::Kind::Paired, R"({"op":"pause"})", Waits::Nothing},
      {"POST", "/hub/v1/call", Verdict::Kind::Paired, R"({"op":"home"})", Waits::Machine},
      {"POST", "http://127.0.0.1:46590/hub/v1/call", Verdict::Kind::Paired, R"({"op":"home"})", Waits::Machine},
      {"GET", "/hub/v1/call", Verdict::Kind::Paired, R"({"op":"home"})", Waits::Nothing},
      {"POST", "/hub/v1/nothing", Verdict::Kind::Paired, "", Waits::Nothing},
      {"GET", "/hub/v1/info", Verdict::Kind::Open, "", Waits::Nothing},
      {"GET", "/index.html", Verdict::Kind::Open, "", Waits::Nothing},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    request.body = c.body;
    EXPECT_EQ(waits_for(request, c.kind), c.waits) << c.method << " " << c.target << " " << c.body;
  }
}

}  // namespace
}  // namespace vemro::service
