// The bodies of paired requests, routed in the process as the server hands
// them over: what a body that is not JSON is answered, what reading a body
// may cost and where that is counted, and what a queued job keeps of what
// it was sent.

#include "hub/request_body.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "hub/hub_state.hpp"
#include "hub/router.hpp"
#include "protocol/machine_command.hpp"
#include "support/language_scope.hpp"

namespace vemro::service {
namespace {

using http_server::HttpAnswer;
using http_server::HttpRequest;
using nlohmann::json;

// The server's bound on memory as a request sees it: room for so much.
class Room final : public http_server::RequestMemory {
 public:
  explicit Room(std::size_t bytes) : room_(bytes) {}
  bool reserve(std::size_t bytes) override {
    if (bytes > room_ - reserved) return false;
    reserved += bytes;
    return true;
  }
  std::size_t reserved = 0;

 private:
  std::size_t room_;
};

HttpAnswer routed(hub::HubState& state, std::string_view method, std::string_view target, std::string body,
                  http_server::RequestMemory* memory = nullptr) {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.peer = "127.0.0.1";
  request.body = std::move(body);
  request.authorization = "Bearer " + state.pairing_code();
  request.memory = memory;
  return route(std::move(request), state);
}

// `count` times `item`, as a JSON array.
std::string repeated(std::string_view item, std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text + "]";
}

// `count` empty arrays: some sixteen times their bytes once built.
std::string empties(std::size_t count) { return repeated("[]", count); }

class RequestBodies : public ::testing::Test {
 protected:
  vemro::testing::LanguageScope english_{"en"};
  hub::HubState state_{"Vemro Link", "atelier", true, 7};
};

TEST_F(RequestBodies, ABodyThatIsNotJsonIsAnsweredWithTheReadersReason) {
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"POST", "/hub/v1/call", "NaN", "unreadable JSON: expected value at line 1 column 1"},
      {"POST", "/hub/v1/call", R"({"op":"jog","args":{"dx":Infinity}})",
       "unreadable JSON: expected value at line 1 column 26"},
      {"POST", "/hub/v1/call", R"({"op":"jog","args":{"dx":1e400}})",
       "unreadable JSON: number out of range at line 1 column 30"},
      {"POST", "/hub/v1/call", "", "unreadable JSON: EOF while parsing a value at line 1 column 0"},
      {"POST", "/hub/v1/call", "[]", "unreadable JSON: an object with a text \"op\" is expected"},
      {"POST", "/hub/v1/call", R"({"op":5,"args":{}})", "unreadable JSON: an object with a text \"op\" is expected"},
      {"POST", "/hub/v1/jobs", "G21 G90\nG0 Z5\n", "unreadable JSON: expected value at line 1 column 1"},
      {"POST", "/hub/v1/jobs", "[]", "unreadable job: a JSON object is expected"},
      {"POST", "/hub/v1/jobs/1/start", R"({"confirmation":1,})", "unreadable JSON: trailing comma at line 1 column 19"},
      {"PUT", "/hub/v1/profile", "{", "unreadable machine profile: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = routed(state_, c.method, c.target, std::string(c.body));
    EXPECT_EQ(answer.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(answer.body, json({{"error", c.error}}).dump()) << c.target << " " << c.body;
  }
  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(routed(state_, "POST", "/hub/v1/call", "NaN").body,
            R"({"error":"JSON illisible : expected value at line 1 column 1"})");
  EXPECT_EQ(routed(state_, "POST", "/hub/v1/call", "7").body,
            R"({"error":"JSON illisible : un objet avec un texte « op » est attendu"})");
}

TEST_F(RequestBodies, ReadingABodyTakesAtMostTwiceItsSizeCountedWhereTheServerCountsMemory) {
  // 2 MiB of empty arrays, which would take 32 MiB as a tree.
  const std::string junk = empties(1 << 20);
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/hub/v1/call", R"({"op":"jog","args":{"dx":1,"junk":)" + junk + "}}"},
      {"POST", "/hub/v1/call", R"({"op":"start_job","args":{"gcode":"G0 X1","junk":)" + junk + "}}"},
      // Read straight from the text into macros, twenty times their bytes.
      {"PUT", "/hub/v1/profile", R"({"name":"Junk","macros":)" + repeated(R"(["m","G0"])", 1 << 18) + "}"},
  };
  for (const Case& c : cases) {
    Room room(std::size_t{1} << 30);
    const HttpAnswer answer = routed(state_, c.method, c.target, c.body, &room);
    EXPECT_EQ(answer.status, 413) << c.target;
    EXPECT_EQ(answer.body,
              R"j({"error":"request too heavy for Vemro Link: reading it would take more than twice its size in )j"
              R"j(memory (1 MB for a small request)"})j")
        << c.target;
    // What was read until then was counted, never more than the multiple.
    EXPECT_GT(room.reserved, c.body.size()) << c.target;
    EXPECT_LE(room.reserved, 2 * c.body.size()) << c.target;
  }

  // Within its multiple, but the server's memory is taken: by a tree, and
  // by what a key that no reader uses keeps aside while it is checked (the
  // nesting of its value, its key's text once its escapes are resolved),
  // which fits where there is room.
  std::string escaped_key;
  for (int i = 0; i < 40'000; ++i) escaped_key += "\\u0041";
  const std::string bodies[] = {
      R"({"op":"jog","args":{"dx":1,"junk":)" + empties(20'000) + "}}",
      R"({"op":"jog","args":{"dx":1},"junk":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}",
      R"({"op":"jog","args":{"dx":1},")" + escaped_key + R"(":1})",
  };
  for (const std::string& body : bodies) {
    Room full(64 * 1024);
    const HttpAnswer refused = routed(state_, "POST", "/hub/v1/call", body, &full);
    EXPECT_EQ(refused.status, 413) << body.substr(0, 40);
    EXPECT_EQ(refused.body, R"({"error":"Vemro Link has no memory to read this request now: try again in a moment"})");
    if (body == bodies[0]) continue;
    Room room(std::size_t{1} << 30);
    EXPECT_NE(routed(state_, "POST", "/hub/v1/call", body, &room).status, 413) << body.substr(0, 40);
    EXPECT_GT(room.reserved, 64u * 1024) << body.substr(0, 40);
  }
  vemro::testing::LanguageScope french("fr");
  Room ample(std::size_t{1} << 30);
  EXPECT_EQ(routed(state_, "POST", "/hub/v1/call", R"({"op":"jog","args":)" + junk + "}", &ample).body,
            R"j({"error":"requête trop lourde pour Vemro Link : la lire prendrait plus de deux fois sa taille en )j"
            R"j(mémoire (1 Mo pour une petite requête)"})j");
}

// A job keeps what its start reads: every key that the start reads comes
  // through, and what else the job carries is never built, however large.
  TEST_F(RequestBodies, AJobKeepsWhatItsStartReadsAndBuildsNothingElse) {
    const json job = {
        {"file", " arc.nc "},
        {"gcode", "G0 X1\nG1 Y2 F300\n"},
        {"confirmation", 3},
        {"kind", "dry_run"},
        {"tools", json::parse(R"([{"number":2,"name":"fraise","diameter":3,"cut_time":60,"cut_length":900}])")},
        {"executed", "G0 X1\n"},
        {"material_top", 2.5},
        {"estimate", 120},
        {"heights", {{"safe_z", 5}, {"material_top", 2.5}, {"plunge_feed", 200}}},
        {"resume", false},
        {"project_zones",
         json::parse(R"([{"name":"bride","shape":{"kind":"rect","x":0,"y":0,"width":5,"height":5}}])")},
        {"zone_tool_diameter", 3},
    };
    ASSERT_EQ(vue::start_job_keys().size(), job.size());
    std::string body = job.dump();
    body.insert(body.size() - 1, R"(,"junk":)" + empties(1 << 20));
    Room room(std::size_t{1} << 30);
    const HttpAnswer queued = routed(state_, "POST", "/hub/v1/jobs", body, &room);
    ASSERT_EQ(queued.status, 202) << queued.body;
    EXPECT_LT(room.reserved, std::size_t{1} << 20);

    json read = job;
    read["file"] = "arc.nc";
    read["confirmation"] = std::uint64_t{0};
    const auto command = vue::MachineCommand::from_json("start_job", read);
    ASSERT_TRUE(command);
    auto service = state_.service();
    const hub::QueuedJob& entry = service->queue.entries().at(0);
    ASSERT_TRUE(entry.request);
    EXPECT_EQ(*entry.request, std::get<vue::cmd::StartJob>(command->command).request);
    EXPECT_LT(entry.kept_bytes, 4096u);
  }

  }  // namespace
  }  // namespace vemro::service
