// Random requests on every API route, read by the hub's router and
// handlers in this process, on a hub whose link is the simulated GRBL
// machine with its station, opened as the hub opens it: damaged method
// lines, targets and JSON bodies of each route and each machine command. Every answer must be a JSON answer, and a
// refusal a 4xx with an "error" text: bad input is never a 5xx.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "codec/profile_json.hpp"
#include "hub/connection_attempt.hpp"
#include "hub/hub_state.hpp"
#include "hub/router.hpp"
#include "link/link.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"
#include "system/fuzz_support.hpp"

namespace vemro::hub {
namespace {

using http_server::HttpAnswer;
using http_server::HttpRequest;

using nlohmann::json;

// "METHOD target", a line feed, then the body: one text for the mutator,
// so that a damage can fall on any part.
std::string request_sample(std::string_view method, std::string_view target, std::string_view body = {}) {
  // The line feed is written even when the body is empty, because request() cuts the text at the
  // first one: "GET /hub/v1/status" becomes the head and nothing is left for the body.
  return std::string(method) + " " + std::string(target) + "\n" + std::string(body);
}

// A command: "POST /hub/v1/call <op>", then its arguments, which the
// request wraps into {"op": ..., "args": ...}; the damages fall mostly on
// the arguments.
std::string call_sample(std::string_view op, std::string_view args) {
  // The space before the op is what request() looks for in the target. For "POST /hub/v1/call jog"
  // it sends the target "/hub/v1/call" and moves "jog" into the body.
  return request_sample("POST", "/hub/v1/call " + std::string(op), args);
}

// These texts seed the mutator, and run() also sends each one undamaged first, so each must get an
// answer that check() accepts; a 4xx with an error text is enough. All go to the same hub, so what
// one request leaves behind is there for the next.
std::vector<std::string> route_samples() {
  const std::string profile = codec::api_value(profiles::DeviceProfile::builtin_3018()).dump();
  // The raw string includes its own quotes and keeps \n as two characters, so it is already a JSON
  // string and can be pasted into the bodies below. A real line feed inside the quotes would make
  // those bodies invalid JSON.
  const std::string gcode =
      R"("G21 G90\nG0 X1 Y1 (pass 1)\nG1 Z-0.5 F300\nM3 S12000\nG2 X2 Y2 I0.5 J0.5\nM6 T2\nM5\n")";
  std::vector<std::string> samples = {
      request_sample("GET", "/hub/v1/status"),
      request_sample("GET", "/hub/v1/view?since=3"),
      request_sample("GET", "/hub/v1/jobs"),
      request_sample("GET", "/hub/v1/profile"),
      request_sample("GET", "/hub/v1/info"),
      request_sample("OPTIONS", "/hub/v1/call"),
      request_sample("POST", "/hub/v1/stop"),
      request_sample("POST", "/hub/v1/jobs", R"({"file":"piece.nc","gcode":)" + gcode + "}"),
      request_sample(
          "POST", "/hub/v1/jobs",
          R"({"file":"b.nc","gcode":"G0 X1\n","kind":"dry_run","estimate":60,)"
          R"("heights":{"safe_z":5,"material_top":0,"plunge_feed":300},"tools":[{"number":1,"diameter":3}]})"),
      request_sample("POST", "/hub/v1/jobs/1/start", R"({"confirmation":1,"take":true})"),
      request_sample("DELETE", "/hub/v1/jobs/2"),
      request_sample("PUT", "/hub/v1/profile", profile),
  };
  // A list of pairs and not a map, because an op may come twice with different arguments, as
  // "ask", "settings_plan" and "usage_apply" do. Each shape then gets its own share of the
  // mutations.
  const std::pair<std::string_view, std::string> calls[] = {
      {"command", R"({"line":"G0 X0 Y1.5"})"},
      {"command_confirmed", R"({"line":"M3 S1000","confirmation":1})"},
      {"needs_confirmation", R"({"line":"$RST=*"})"},
      {"jog", R"({"dx":1,"dy":0,"dz":-2.5,"feed":500})"},
      {"jog_continuous", R"({"axis":2,"positive":true,"feed":800})"},
      {"jog_heartbeat", "{}"},
      {"jog_cancel", "{}"},
      {"home", R"({"axis":"y"})"},
      {"unlock", "{}"},
      {"soft_reset", "{}"},
      {"zero", R"({"x":true,"y":true,"z":false})"},
      {"probe_z", R"({"travel":25,"feed":100,"slow_feed":null,"backoff":2,"thickness":19.5,"retract":5})"},
      {"spindle_on", R"({"rpm":12000,"ccw":true,"confirmation":4})"},
      {"spindle_off", "{}"},
      {"coolant", R"({"mist":true})"},
      {"vacuum", R"({"on":true})"},
      {"override", R"({"name":"rapid_quarter"})"},
      {"pause", R"({"retract":true,"stop_spindle":true})"},
      {"resume", R"({"confirmation":5})"},
      {"abort_job", "{}"},
      {"answer_message", R"({"seq":1,"cancel":true})"},
      {"emergency_stop", "{}"},
      {"transfer_mode", R"({"synchronous":true})"},
      {"verbose", R"({"on":true})"},
      {"virtual_speed", R"({"speed":2.5})"},
      {"ask", R"({"action":"start_job"})"},
      {"ask", R"({"action":"spindle_command"})"},
      {"forget", R"({"confirmation":1})"},
      {"preflight", R"({"gcode":)" + gcode + R"(,"zone_tool_diameter":3})"},
      {"start_job", R"({"file":"a.nc","gcode":)" + gcode + R"(,"confirmation":3,"kind":"dry_run","estimate":60})"},
      {"trace", R"({"from":7})"},
      {"probe_prepare", R"({"axes":["z"],"block":{},"z_only":true,"origin_shift_x":2})"},
      {"probe_next", "{}"},
      {"probe_all", "{}"},
      {"probe_cancel", "{}"},
      {"probe_clear", "{}"},
      {"probe_problems", R"({"block":{}})"},
      {"settings_rows", "{}"},
      {"settings_read", "{}"},
      {"settings_plan", R"({"values":{"$110":500,"$111":"600.5"}})"},
      {"settings_plan", R"({"text":"$110=500\n$100=800","backup":"b"})"},
      {"settings_write", R"({"plan":1})"},
      {"settings_forget", R"({"plan":1})"},
      {"settings_text", "{}"},
      {"settings_backups", "{}"},
      {"reset_controller", R"({"kind":"all","vendor":true,"confirmation":2})"},
      {"go_to_position", R"({"x":1,"y":2,"z":3,"feed":1200})"},
      {"macro_check", R"({"name":"m","commands":"G0 X1\nG0 X0"})"},
      {"run_macro", R"({"name":"m","commands":"G0 X1\nG0 X0","confirmation":null})"},
      {"sd_list", "{}"},
      {"sd_run", R"({"name":"a.nc","confirmation":1})"},
      {"resume_plan", R"({"line":4294967295,"pass_start":true,"safe_z":5,"material_top":0,"plunge_feed":300})"},
      {"forget_interrupted", "{}"},
      {"update_profile", R"({"profile":)" + profile + "}"},
      {"set_project_zones",
       R"({"zones":[{"name":"clamp","x_min":0,"x_max":10,"y_min":0,"y_max":10,"z_min":-5,"z_max":5}],"tool_diameter":3})"},
      {"keep_out_check", R"({"lines":["G0 X1",5,"G1 Y2"]})"},
      {"usage_read", R"({"journal":"x"})"},
      {"usage_apply", R"({"action":"add_time","machine_s":1,"spindle_s":0})"},
      {"usage_apply", R"({"action":"task_done","index":2})"},
      {"go_to", R"({"z":1,"machine":true,"feed":1000,"z_feed":200})"},
      {"center_finder", R"({"points":[[0,1],[1,0],[-1,0],[9,9]]})"},
      {"tool_length_measure", R"({"new_tool":true})"},
      {"tool_table_set", R"({"number":12,"z":-3.5})"},
      {"tool_table_measure", R"({"number":1})"},
      {"grid_prepare", R"({"spec":{}})"},
      {"grid_start", R"({"confirmation":1})"},
      {"grid_cancel", "{}"},
      {"grid_clear", "{}"},
      {"grid_problems", R"({"spec":{}})"},
      {"position_reference", R"({"block":{},"axes":["x"]})"},
      {"position_check",
       R"({"reference":{"start":[0,0,0],"block":{},"axes":["x"],"tool_diameter":3,"corner":[1,null,null]},"threshold":0})"},
      {"position_start", R"({"confirmation":1})"},
      {"position_cancel", "{}"},
      {"position_clear", "{}"},
      {"calibrate", R"({"piece":{},"measures":{}})"},
  };
  for (const auto& [op, args] : calls) samples.push_back(call_sample(op, args));
  return samples;
}

// The boundary numbers are left out here because the Mutator constructor appends them to the
// tokens of every door.
std::vector<std::string> route_tokens() {
  std::vector<std::string> tokens = fuzz::kJsonTokens;
  tokens.insert(tokens.end(), {"\"op\":",
                               "\"args\":",
                               "\"gcode\":",
                               "\"\\u0000\"",
                               "\"\\ud800\"",
                               "\\",
                               "/",
                               "%2F",
                               "%00",
                               "?since=",
                               "/start",
                               "jobs/",
                               "\xC3\xA9",
                               "\xE2\x80\x8B",
                               "{\"a\":",
                               "[[[[",
                               "\"confirmation\":1",
                               "$RST=*",
                               "G38.2 Z-10 F100",
                               "M30"});
  return tokens;
}

// One hub and one link serve the whole run, so state builds up from request to request. An input
// that fails here may depend on those before it, and replaying it alone starts from a fresh hub.
class Routes {
 public:
  // A constructor cannot use the ASSERT macros of GoogleTest, which return a value-less result
  // from the function. A failed open therefore leaves link_ null, and the test must look at link()
  // before it goes on.
  Routes() {
    // Moves run ten times faster than the real machine's.
    auto opened = supervision::MachineAccess::real().open_link(
        profiles::DeviceProfile::builtin_3018(), link::ConnectChoice{link::ConnectChoice::Virtual{10.0}}, data_.path());
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    link_ = *opened;
    // The hub needs its link before the loop below, since the unlock goes through the router like
    // any other request.
    state_.set_link(link_, std::nullopt);
    // The simulated machine starts in alarm, as a machine with homing does:
    // unlocked, it stands idle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Set once an unlock has been answered without a failure from check(). After that the loop
    // only polls the status until the machine is idle or ten seconds have passed; a failed answer
    // is tried again at the next turn.
    bool unlocked = false;
    while (link_->status().grbl_state.kind != machine::GrblState::Idle && std::chrono::steady_clock::now() < deadline) {
      if (!unlocked && link_->status().grbl_state.kind == machine::GrblState::Alarm) {
        unlocked = check(call_sample("unlock", "{}")).empty();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(link_->status().grbl_state.kind, machine::GrblState::Idle);
    // Gives the hub a first machine object before the first fuzzed request; check() renews it from
    // then on.
    state_.tick(json{{"link", "connected"}, {"job", nullptr}, {"events", json::array()}}, unix_time_now());
  }

  // The request of a (damaged) sample, from a paired device.
  HttpRequest request(const std::string& input) {
    HttpRequest request;
    // Without a line feed, find() gives npos and min() turns it into the length, so the whole
    // input is the request line and the body stays empty.
    const std::size_t line_end = std::min(input.find('\n'), input.size());
    const std::string_view line(input.data(), line_end);
    // Only the first space splits the line. With none, as in a damaged "GET", the whole line is
    // the method and the target stays empty.
    const std::size_t space = line.find(' ');
    request.method = std::string(line.substr(0, space));
    if (space != std::string_view::npos) request.target = std::string(line.substr(space + 1));
    if (line_end < input.size()) request.body = input.substr(line_end + 1);
    // A space left in the target marks a command. "/hub/v1/call jog" with the body {"dx":1}
    // becomes the target "/hub/v1/call" and the body {"op":"jog","args":{"dx":1}}. The path is not
    // compared, so a space that a damage puts into another target has the same effect.
    if (const std::size_t op = request.target.find(' '); op != std::string::npos) {
      // A damaged op may hold bytes that are not UTF-8, on which dump() throws by default; the
      // replace handler writes a substitute character. The op must be copied before the target is
      // cut below.
      const std::string name = json(request.target.substr(op + 1)).dump(-1, ' ', false, json::error_handler_t::replace);
      // The arguments are pasted in as they are, so their damage reaches the hub's own JSON
      // reader. An empty body gives "args":} and is thus a syntax error.
      request.body = R"({"op":)" + name + R"(,"args":)" + request.body + "}";
      request.target.resize(op);
    }
    request.peer = "127.0.0.1";
    // Set from the state and not from the input, so no damage can fall on it and the mutations are
    // spent on what lies behind the pairing.
    request.authorization = "Bearer " + state_.pairing_code();
    request.client = "Fuzz";
    request.device = "fuzz-1";
    return request;
  }

  // What must hold of the answer to any request.
  std::string check(const std::string& input) {
    // The rules run from general to narrow and the first one broken is returned. Time and status
    // range hold for any path; the JSON rules hold only below /hub/.
    const HttpRequest asked = request(input);
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer answer = service::route(asked, state_);
    const auto took = std::chrono::steady_clock::now() - started;
    // Measured after route() has returned, so this catches a slow answer and not one that never
    // comes.
    if (took > std::chrono::seconds(6))
      return "the answer took " + std::to_string(took / std::chrono::milliseconds(1)) + " ms";
    if (answer.status >= 500) return "status " + std::to_string(answer.status) + ": " + answer.body;
    if (answer.status < 200) return "status " + std::to_string(answer.status);
    if (!service::path_of(asked.target).starts_with("/hub/")) return {};  // front-end files: not served here
    // Must come before the content type rule, because an answer without a body has no JSON to
    // show.
    if (answer.status == 204) return answer.body.empty() ? std::string() : "a body with 204";
    if (answer.content_type != "application/json") return "content type " + answer.content_type;
    // The false argument makes a syntax error give a discarded value instead of an exception.
    const json body = json::parse(answer.body, nullptr, false);
    if (body.is_discarded()) return "an answer that is not JSON: " + answer.body;
    // The order of the tests matters: a const object may not be indexed with an absent key, and
    // get() throws on a value that is not a string. {"error":"no such job"} passes with 404,
    // {"error":""} does not.
    if (answer.status >= 400 && !(body.is_object() && body.contains("error") && body["error"].is_string() &&
                                  !body["error"].get<std::string>().empty())) {
      return "a refusal without an error text: " + answer.body;
    }
    // The stored machine object moves on, as turns of the main loop make it.
    if (++requests_ % 16 == 0) {
      // Only requests that reach this point are counted, so a 204 or a path outside /hub/ does not
      // bring the next turn nearer.
      state_.tick(json{{"link", "connected"}, {"job", nullptr}, {"events", json::array()}}, unix_time_now());
    }
    return {};
  }

  const std::shared_ptr<link::Link>& link() const { return link_; }
  HubState& state() { return state_; }

 private:
  // Members are destroyed in reverse order, so the link and the state go before the folder the
  // link was opened on, and the language scope goes last. Keep this order when adding members.
  vemro::testing::LanguageScope english_{"en"};
  vemro::testing::TempFolder data_;
  HubState state_{"Vemro Link", "atelier", true, 7};
  std::shared_ptr<link::Link> link_;
  int requests_ = 0;
};

TEST(FuzzRoutes, EveryRouteAnswersDamagedRequestsWithAClearStatus) {
  Routes routes;
  // Stops the test here, which the failed expectation in the constructor cannot do.
  ASSERT_TRUE(routes.link());
  const fuzz::Budget budget = fuzz::Budget::of_door(3201, 2.0);
  fuzz::Mutator mutator(route_samples(), route_tokens(), budget.seed);
  // The line feed is the one request_sample() writes. With the head set aside, the rest is the
  // bare body and parses as JSON; with it, "POST /hub/v1/call ..." never would, and the damages
  // would all fall on bytes.
  mutator.keep_head('\n');
  const fuzz::Rounds rounds =
      fuzz::run("API routes", budget, mutator, [&](const std::string& input) { return routes.check(input); });
  EXPECT_EQ(rounds.failure, "");
  // The samples run even when the time is used up, so a count above their number proves that at
  // least one mutated request was sent.
  EXPECT_GT(rounds.count, static_cast<int>(mutator.samples().size()));
  std::cout << "[ fuzz ] API routes: " << rounds.count << " requests\n";

  // The hub and its machine still answer.
  EXPECT_EQ(routes.check(request_sample("GET", "/hub/v1/status")), "");
  // Sent without check(), which would also accept a refusal; here the command must succeed.
  const HttpAnswer soft_reset = service::route(routes.request(call_sample("soft_reset", "{}")), routes.state());
  EXPECT_EQ(soft_reset.status, 200) << soft_reset.body;
}

}  // namespace
}  // namespace vemro::hub
