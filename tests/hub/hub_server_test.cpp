// The running hub's HTTP side, seen from loopback clients: access, pairing
// and the wait after wrong codes, routes, front-end files, request limits
// and the emergency stop that slow peers cannot hold off.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub_process.hpp"
#include "raw_client.hpp"

namespace vemro::hub {
namespace {

using testing::Client;
using testing::Headers;
using testing::Reply;
using testing::request_text;
using testing::round_trip;
using testing::RunningHub;
using testing::TempFolder;

constexpr const char* kInfo =
    R"({"api":1,"confirm":"client","headless":true,"name":"Vemro Link","pendant":false,"service":"vemro-hub"})";

Reply send(const RunningHub& hub, std::string_view method, std::string_view target, Headers headers = {},
           std::string_view body = {}, const char* from = "127.0.0.1") {
  return round_trip(hub.port(), request_text(method, target, headers, body), from);
}

Reply paired(const RunningHub& hub, std::string_view method, std::string_view target, Headers headers = {},
             std::string_view body = {}) {
  headers.emplace_back("Authorization", hub.bearer());
  return send(hub, method, target, std::move(headers), body);
}

// What is answered at once is answered within this bound, which only a
// request held until something else ends passes: half the 15 s a head may
// take, so that a STOP kept waiting until others' heads time out still
// fails. Its figures, in milliseconds, come from an optimised hub
// (system_bench); here the hub runs under the sanitizers on two busy cores.
constexpr auto kAtOnce = std::chrono::milliseconds(7'500);

// A paired STOP (with no machine connected) is answered at once.
void expect_stop_answered_at_once(const RunningHub& hub, const char* from = "127.0.0.1") {
  const auto started = std::chrono::steady_clock::now();
  const Reply stop = send(hub, "POST", "/hub/v1/stop", {{"Authorization", hub.bearer()}}, {}, from);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stop.status, 409) << from;
  EXPECT_EQ(stop.body, R"({"error":"aucune machine connectée à Vemro Link"})") << from;
  EXPECT_LT(took, kAtOnce) << from;
}

TEST(HubServer, AnswersInfoAndPreflightWithoutPairing) {
  RunningHub hub;
  ASSERT_TRUE(hub.started());
  for (const char* target : {"/hub/v1/info", "/hub/v1/info?x=1"}) {
    const Reply info = send(hub, "GET", target);
    EXPECT_EQ(info.status, 200) << target;
    EXPECT_EQ(info.body, kInfo);
    EXPECT_EQ(info.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(send(hub, "POST", "/hub/v1/info").body, R"({"error":"method not allowed"})");
  const Reply options = send(hub, "OPTIONS", "/hub/v1/status");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.header("Content-Length"), "0");
  EXPECT_EQ(options.header("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, X-Vemro-Client, X-Vemro-Device, X-Vemro-Lang");
  EXPECT_EQ(options.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(options.header("Access-Control-Max-Age"), "7200");
  EXPECT_EQ(send(hub, "GET", "/hub/v1/info").header("Access-Control-Max-Age"), std::nullopt);
}

TEST(HubServer, ChecksThePairingCodeInItsForms) {
  RunningHub hub;
  ASSERT_TRUE(hub.started());
  const std::string code = hub.kept_code();
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  struct Case {
    std::optional<std::string> authorization;
    int status;
  };
  const Case cases[] = {
      {"Bearer " + code, 200},
      {"bearer " + code, 200},
      {"Bearer " + lower, 200},
      {"Bearer  " + code, 200},
      {"BEARER " + code, 401},
      {code, 401},
      {"", 401},
      {std::nullopt, 401},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    const Reply reply = send(hub, "GET", "/hub/v1/status", headers);
    EXPECT_EQ(reply.status, c.status) << c.authorization.value_or("(none)");
    if (c.status == 401) {
      EXPECT_EQ(reply.body, R"({"error":"wrong pairing code"})");
    }
  }
  EXPECT_EQ(hub.kept_code(), code);
}

// Wrong codes make the guessing address wait, doubling; the code stays, and
// every other device keeps working with it, its STOP first.
TEST(HubServer, MakesAGuessingAddressWaitAndKeepsTheCode) {
  RunningHub hub;
  ASSERT_TRUE(hub.started());
  const std::string code = hub.kept_code();
  const Headers wrong = {{"Authorization", "Bearer 22222222"}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(send(hub, "GET", "/hub/v1/status", wrong, {}, "127.0.0.3").body, R"({"error":"wrong pairing code"})");
  }
  // Eight more while it waits: refused without being checked.
  for (int i = 0; i < 8; ++i) {
    const Reply waiting = send(hub, "GET", "/hub/v1/status", wrong, {}, "127.0.0.3");
    EXPECT_EQ(waiting.status, 429);
    EXPECT_EQ(waiting.header("Retry-After"), "1");
  }
  const Reply right = send(hub, "POST", "/hub/v1/stop", {{"Authorization", "Bearer " + code}}, {}, "127.0.0.3");
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(right.body,
            R"({"error":"trop de codes d'appairage faux depuis cette adresse : réessayez dans 1 s"})");
  expect_stop_answered_at_once(hub, "127.0.0.2");
  EXPECT_EQ(hub.kept_code(), code);
  const std::string waits = "trop de codes faux depuis 127.0.0.3 (8 de suite) : ses requêtes attendent 1 s";
  EXPECT_NE(hub.wait_for_output(waits).find(waits), std::string::npos);

  // Once the wait is over, one more wrong code makes it twice as long.
  Reply after;
  for (int i = 0; i < 40; ++i) {
    after = send(hub, "GET", "/hub/v1/status", wrong, {}, "127.0.0.3");
    if (after.status != 429) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(send(hub, "GET", "/hub/v1/status", wrong, {}, "127.0.0.3").header("Retry-After"), "2");
}

// The hub speaks French here: the router's own refusals (401, 404, 405)
// stay in English, the handlers' texts follow the language.
TEST(HubServer, RoutesApiPaths) {
  RunningHub hub;
  ASSERT_TRUE(hub.started());
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* answer;  // "" when only the status is checked
  };
  const Case cases[] = {
      {"GET", "/hub/v1/status", "", 200, ""},
      {"GET", "/hub/v1/status//", "", 200, ""},
      {"GET", "http://127.0.0.1/hub/v1/status", "", 200, ""},
      {"GET", "HTTP://vemro.local:46590/hub/v1/view?since=3", "", 200, ""},
      {"POST", "http://127.0.0.1/hub/v1/status", "", 405, R"({"error":"method not allowed"})"},
      {"DELETE", "http://127.0.0.1/hub/v1/jobs/abc", "", 404, R"({"error":"not found"})"},
      {"POST", "http://127.0.0.1/hub/v1/stop", "", 409, R"({"error":"aucune machine connectée à Vemro Link"})"},
      {"GET", "/hub//v1/status", "", 404, R"({"error":"not found"})"},
      {"POST", "/hub/v1/status", "", 405, R"({"error":"method not allowed"})"},
      {"HEAD", "/hub/v1/status", "", 405, ""},
      {"GET", "/hub/v1/jobs/5", "", 405, ""},
      {"GET", "/hub/v1/nothing", "", 404, ""},
      {"GET", "/hub/v1/info/", "", 404, ""},
      {"GET", "/hub/v1", "", 404, ""},
      {"GET", "/hub/v1/jobs", "", 200, R"({"jobs":[]})"},
      {"GET", "/hub/v1/view?since=+3", "", 200, ""},
      {"DELETE", "/hub/v1/jobs/abc", "", 404, R"({"error":"not found"})"},
      {"DELETE", "/hub/v1/jobs/7", "", 409, R"({"error":"job introuvable dans la file"})"},
      {"POST", "/hub/v1/jobs/1/start", R"({"confirmation":-1})", 400, R"({"error":"numéro de confirmation attendu"})"},
      {"POST", "/hub/v1/jobs/1/start", R"({"confirmation":1.5})", 400, ""},
      {"POST", "/hub/v1/jobs/1/start", R"({"confirmation":"1"})", 400, ""},
      {"POST", "/hub/v1/jobs/1/start", "not json", 400, ""},
      {"POST", "/hub/v1/jobs/x/start", R"({"confirmation":1})", 404, R"({"error":"not found"})"},
      {"POST", "/hub/v1/jobs/1/start", R"({"confirmation":1})", 403,
       R"({"error":"cette confirmation n'a pas été demandée par cet appareil : la question doit être posée ici"})"},
      {"POST", "/hub/v1/stop", "", 409, R"({"error":"aucune machine connectée à Vemro Link"})"},
      {"POST", "/hub/v1/call", R"({"op":"emergency_stop","args":7})", 409, ""},
      {"POST", "/hub/v1/call", "not json", 400, R"({"error":"JSON illisible : expected ident at line 1 column 2"})"},
      {"POST", "/hub/v1/call", R"({"op":"jog","args":{"dx":"1"}})", 400,
       R"j({"error":"ordre de la machine : valeur manquante ou invalide (dx)"})j"},
      {"POST", "/hub/v1/call", R"({"op":"home"})", 409, R"({"error":"aucune machine connectée à Vemro Link"})"},
      {"POST", "/hub/v1/call", R"({"op":"jog_heartbeat"})", 200, R"({"ignored":true,"result":null})"},
      {"POST", "/hub/v1/jobs", R"({"gcode":7})", 400, R"({"error":"job sans G-code"})"},
      {"POST", "/hub/v1/jobs", R"({"file":" a.nc ","gcode":"G0 X1"})", 202, R"({"id":1,"position":1})"},
      {"GET", "/hub/v1/jobs", "", 200, ""},
      {"DELETE", "/hub/v1/jobs/-1", "", 404, R"({"error":"not found"})"},
      {"DELETE", "/hub/v1/jobs/1.0", "", 404, R"({"error":"not found"})"},
      {"DELETE", "/hub/v1/jobs/18446744073709551617", "", 404, R"({"error":"not found"})"},
      {"DELETE", "/hub/v1/jobs/+01", "", 200, R"({"withdrawn":1})"},
      {"DELETE", "/hub/v1/jobs/1", "", 409, R"({"error":"ce job n'attend plus : il ne peut plus être retiré"})"},
  };
  for (const auto& c : cases) {
    const Reply reply = paired(hub, c.method, c.target, {}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (*c.answer != '\0') {
      EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target;
    }
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << c.target;
  }
  EXPECT_EQ(send(hub, "GET", "/hub/v1/info/").status, 401);
  const Reply status =
      paired(hub, "GET", "/hub/v1/status", {{"X-Vemro-Device", "tab-1"}, {"X-Vemro-Client", "tablette"}});
  EXPECT_NE(status.body.find(R"("clients":[{"me":false,"name":"127.0.0.1"},{"me":true,"name":"tablette"}])"),
            std::string::npos)
      << status.body;
  EXPECT_NE(hub.wait_for_output("appareil appairé : tablette (127.0.0.1)").find("appareil appairé : tablette"),
            std::string::npos);
}

TEST(HubServer, ServesFrontEndFiles) {
  TempFolder studio;
  studio.write("index.html", "<p>root</p>");
  studio.write("pendant.html", "<p>pendant</p>");
  studio.write("sub/index.html", "<p>sub</p>");
  studio.write("page.HTML", "<p>page</p>");
  studio.write("noext", "raw");
  studio.write(".hidden", "secret");
  studio.write("app.js", "let a;");
  std::filesystem::create_directory(studio.path() / "dir");
  ASSERT_EQ(::mkfifo((studio.path() / "pipe").c_str(), 0600), 0);
  RunningHub hub({"--studio", studio.path().string()});
  ASSERT_TRUE(hub.started());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<p>root</p>"},
      {"GET", "http://127.0.0.1", 200, "text/html; charset=utf-8", "<p>root</p>"},
      {"GET", "http://127.0.0.1/sub/?v=2", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      {"GET", "/pendant", 200, "text/html; charset=utf-8", "<p>pendant</p>"},
      {"GET", "/pendant/", 200, "text/html; charset=utf-8", "<p>pendant</p>"},
      {"GET", "/sub/", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      {"GET", "/page.HTML?v=2", 200, "text/html; charset=utf-8", "<p>page</p>"},
      {"GET", "/noext", 200, "application/octet-stream", "raw"},
      {"GET", "/.hidden", 403, "text/plain", "forbidden"},
      {"GET", "/%2e%2e/etc/passwd", 403, "text/plain", "forbidden"},
      {"GET", "/a%5cb", 403, "text/plain", "forbidden"},
      {"GET", "/a\\b", 403, "text/plain", "forbidden"},
      {"GET", "/app%00.js", 403, "text/plain", "forbidden"},
      {"GET", "/missing.js", 404, "text/plain", "not found"},
      {"GET", "/pipe", 404, "text/plain", "not found"},
      {"GET", "/dir", 404, "text/plain", "not found"},
      {"POST", "/", 405, "application/json", R"({"error":"method not allowed"})"},
      {"HEAD", "/app.js", 200, "text/javascript", ""},
  };
  for (const auto& c : cases) {
    const Reply reply = send(hub, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").has_value(), std::string_view(c.method) == "POST")
        << c.target;
  }
  EXPECT_EQ(send(hub, "HEAD", "/app.js").header("Content-Length"), "6");
}

// The hub's anonymous resident memory (RssAnon), in bytes.
std::size_t anonymous_memory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "RssAnon:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Peers without the code that each ask for a large front-end file of their
// own and never read it make the hub hold none of them whole: its memory
// grows by less than one of the files, and a STOP is answered meanwhile.
TEST(HubServer, HoldsNoFrontEndFileWholeForPeersThatDoNotReadIt) {
  constexpr std::uintmax_t kFileSize = 100'000'000;
  TempFolder studio;
  studio.write("index.html", "<p>root</p>");
  for (int i = 0; i < 10; ++i) {
    // Each its own, the rest of it a hole in the disk: quick to make.
    const std::string name = "f" + std::to_string(i) + ".bin";
    studio.write(name, std::string(4096, static_cast<char>('a' + i)));
    std::filesystem::resize_file(studio.path() / name, kFileSize);
  }
  RunningHub hub({"--studio", studio.path().string()});
  ASSERT_TRUE(hub.started());
  ASSERT_EQ(send(hub, "GET", "/").status, 200);
  const std::size_t idle = anonymous_memory(hub.pid());
  ASSERT_GT(idle, 0u);
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<Client>(hub.port(), "127.0.0.2"));
    ASSERT_TRUE(peers.back()->send(request_text("GET", "/f" + std::to_string(i) + ".bin")));
  }
  // Every answer has begun: what the hub holds for it now is all it holds
  // while its peer does not read.
  for (auto& peer : peers) ASSERT_FALSE(peer->quiet_for(60'000));
  const std::size_t held = anonymous_memory(hub.pid());
  EXPECT_LT(held, idle + kFileSize) << idle << " then " << held;
  expect_stop_answered_at_once(hub);
}

// A large file comes whole and exact, and HEAD tells its length.
TEST(HubServer, SendsALargeFrontEndFileWholeAndExact) {
  std::string bytes(std::size_t{24} << 20, '\0');
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 131 + k / 4099) % 251);
  TempFolder studio;
  studio.write("index.html", "<p>root</p>");
  studio.write("app.wasm", bytes);
  RunningHub hub({"--studio", studio.path().string()});
  ASSERT_TRUE(hub.started());
  const Reply reply = send(hub, "GET", "/app.wasm");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/wasm");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_TRUE(reply.body == bytes) << reply.body.size();
  const Reply head = send(hub, "HEAD", "/app.wasm");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(head.body, "");
}

// A link in the front-end folder is followed only to a file inside it; one
// to anything outside answers as a missing file, without the pairing code
// being asked for.
TEST(HubServer, ServesNoFileOutsideTheFrontEndFolderThroughALink) {
  namespace fs = std::filesystem;
  TempFolder root;
  root.write("studio/index.html", "<p>root</p>");
  root.write("studio/sub/page.html", "<p>sub</p>");
  root.write("elsewhere/secret.txt", "secret");
  const fs::path studio = root.path() / "studio";
  // The folder itself is named through a link.
  fs::create_directory_symlink("studio", root.path() / "studio-link");
  RunningHub hub({"--studio", (root.path() / "studio-link").string()});
  ASSERT_TRUE(hub.started());
  fs::create_symlink("../elsewhere/secret.txt", studio / "up.txt");
  fs::create_symlink(root.path() / "elsewhere" / "secret.txt", studio / "absolute.txt");
  fs::create_directory_symlink(root.path() / "elsewhere", studio / "linked");
  fs::create_symlink(hub.data() / "code", studio / "code.txt");
  fs::create_symlink("none.html", studio / "dangling.html");
  fs::create_symlink("index.html", studio / "alias.html");
  fs::create_directory_symlink("sub", studio / "inner");
  fs::create_symlink("../studio/sub/page.html", studio / "round.html");
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/up.txt", 404, "not found"},
      {"/absolute.txt", 404, "not found"},
      {"/linked/secret.txt", 404, "not found"},
      {"/code.txt", 404, "not found"},
      {"/dangling.html", 404, "not found"},
      {"/", 200, "<p>root</p>"},
      {"/alias.html", 200, "<p>root</p>"},
      {"/inner/page.html", 200, "<p>sub</p>"},
      {"/round.html", 200, "<p>sub</p>"},
  };
  for (const auto& c : cases) {
    const Reply reply = send(hub, "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
}

TEST(HubServer, ChangesTheLanguageOnlyForAPairedRequest) {
  RunningHub hub;  // started in French, without --studio
  ASSERT_TRUE(hub.started());
  const std::string french = "Vemro Link : Vemro Studio n'est pas servi ici (option --studio).";
  const std::string english = "Vemro Link: Vemro Studio is not served here (--studio option).";
  const Reply page = send(hub, "GET", "/", {{"X-Vemro-Lang", "en"}});
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(page.body, french);
  send(hub, "GET", "/hub/v1/status", {{"X-Vemro-Lang", "en"}, {"Authorization", "Bearer 22222222"}});
  EXPECT_EQ(send(hub, "HEAD", "/").body, "");
  EXPECT_EQ(send(hub, "GET", "/").body, french);
  EXPECT_EQ(paired(hub, "GET", "/hub/v1/status", {{"X-Vemro-Lang", " EN-gb"}}).status, 200);
  EXPECT_EQ(send(hub, "GET", "/").body, english);
  EXPECT_EQ(paired(hub, "DELETE", "/hub/v1/jobs/3").body, R"({"error":"job not found in the queue"})");
}

std::string header_fields(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "X-Field-" + std::to_string(i) + ": v\r\n";
  return text;
}

TEST(HubServer, HoldsTheRequestLimits) {
  RunningHub hub;
  ASSERT_TRUE(hub.started());
  const std::string auth = "Authorization: " + hub.bearer() + "\r\n";
  std::string long_line = "X-Pad: ";
  long_line += std::string(16'384 - long_line.size(), 'a');
  long_line += "X-Vemro-Device: %00";
  long_line += std::string(20'000 - long_line.size(), 'b');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"101 fields", "GET /hub/v1/info HTTP/1.1\r\n" + header_fields(101) + "\r\n", 200},
      {"102 fields", "GET /hub/v1/info HTTP/1.1\r\n" + header_fields(102) + "\r\n", 431},
      // Its rest would name a device that the hub refuses: it is never read.
      {"a 20,000-byte line", "GET /hub/v1/info HTTP/1.1\r\n" + long_line + "\r\n\r\n", 431},
      {"invalid UTF-8", "GET /hub/v1/info HTTP/1.1\r\nX: \xC3\x28\r\n\r\n", 400},
      {"a method alone", "GET\r\n\r\n", 400},
      {"lower-case method, odd version", "get /hub/v1/info banana\r\n\r\n", 200},
      {"one above the body limit", "POST /hub/v1/stop HTTP/1.1\r\nContent-Length: 68157441\r\n\r\n", 413},
      {"a length that is no number", "POST /hub/v1/stop HTTP/1.1\r\n" + auth + "Content-Length: 12abc\r\n\r\n", 409},
      {"a device name with a NUL", "GET /hub/v1/info HTTP/1.1\r\nX-Vemro-Device: a%00b\r\n\r\n", 400},
      {"the host id", "GET /hub/v1/status HTTP/1.1\r\n" + auth + "X-Vemro-Device: %00h%C3%B4te\r\n\r\n", 400},
      {"a client name with a line feed", "GET /hub/v1/info HTTP/1.1\r\nX-Vemro-Client: a%0Ab\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const Reply reply = round_trip(hub.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 400 || c.status == 413 || c.status == 431) {
      EXPECT_EQ(reply.body, "bad request") << c.name;
      EXPECT_EQ(reply.header("Content-Type"), "text/plain") << c.name;
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << c.name;
    }
  }

  // A body that cannot be delimited is refused with the reason, in the
  // hub's language; a STOP so framed still stops.
  struct Framing {
    const char* field;
    const char* french;
    const char* english;
  };
  const Framing framings[] = {
      {"Content-Length: abc", "Content-Length illisible", "unreadable Content-Length"},
      {"Content-Length: -5", "Content-Length illisible", "unreadable Content-Length"},
      {"Content-Length: 18446744073709551617", "Content-Length illisible", "unreadable Content-Length"},
      {"Transfer-Encoding: chunked", "les corps découpés (chunked) ne sont pas acceptés",
       "chunked bodies are not accepted"},
  };
  for (const char* language : {"fr", "en"}) {
    EXPECT_EQ(paired(hub, "GET", "/hub/v1/status", {{"X-Vemro-Lang", language}}).status, 200);
    for (const auto& f : framings) {
      const std::string head = std::string(" HTTP/1.1\r\n") + auth + f.field + "\r\n\r\n";
      const Reply call = round_trip(hub.port(), "POST /hub/v1/call" + head + R"({"op":"home"})");
      EXPECT_EQ(call.status, 400) << f.field;
      EXPECT_EQ(call.body, std::string_view(language) == "fr" ? f.french : f.english) << f.field;
      EXPECT_EQ(round_trip(hub.port(), "POST /hub/v1/stop" + head).status, 409) << f.field;
    }
  }
  EXPECT_EQ(paired(hub, "GET", "/hub/v1/status", {{"X-Vemro-Lang", "fr"}}).status, 200);

  // A body shorter than announced, then the end of the stream: 400.
  Client short_body(hub.port());
  short_body.send("POST /hub/v1/call HTTP/1.1\r\n" + auth + "Content-Length: 10\r\n\r\nabc");
  short_body.shutdown_write();
  EXPECT_EQ(testing::parse_reply(short_body.read_all()).status, 400);
}

TEST(HubServer, ChecksThePairingCodeBeforeALargeBody) {
  RunningHub hub;
  ASSERT_TRUE(hub.started());
  const std::string head = "POST /hub/v1/stop HTTP/1.1\r\nContent-Length: 68157440\r\n";
  // Unpaired: answered from the head alone, the body never asked for.
  Client unpaired(hub.port());
  unpaired.send(head + "\r\n");
  EXPECT_EQ(testing::parse_reply(unpaired.read_all(5'000)).status, 401);
  // Paired: a body of exactly the limit is read, then routed.
  Client client(hub.port());
  client.send("POST /hub/v1/call HTTP/1.1\r\nContent-Length: 68157440\r\nAuthorization: " + hub.bearer() +
              "\r\n\r\n");
  EXPECT_TRUE(client.send(std::string(68'157'440, 'x')));
  EXPECT_EQ(testing::parse_reply(client.read_all()).body,
            R"({"error":"JSON illisible : expected value at line 1 column 1"})");
}

// Slow peers hold no request thread, however many connections they open:
// other devices are served at once, the STOP and its preflight too, and
// the slow requests are answered once they are whole.
TEST(HubServer, HoldsNoThreadForSlowPeers) {
  RunningHub hub;
  ASSERT_TRUE(hub.started());
  std::vector<std::unique_ptr<Client>> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.2"}) {
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<Client>(hub.port(), from));
      ASSERT_TRUE(slow.back()->send("G"));
    }
  }
  EXPECT_EQ(send(hub, "OPTIONS", "/hub/v1/stop").status, 204);
  for (int i = 0; i < 4; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(send(hub, "GET", "/hub/v1/info", {}, {}, "127.0.0.6").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kAtOnce);
    expect_stop_answered_at_once(hub);
    expect_stop_answered_at_once(hub, "127.0.0.2");
  }
  for (auto& client : slow) ASSERT_TRUE(client->send("ET /hub/v1/info HTTP/1.1\r\n\r\n"));
  for (auto& client : slow) EXPECT_EQ(testing::parse_reply(client->read_all()).status, 200);
}

// The peer that crowds the hub with unfinished heads can still stop the
// machine: its connections wait without a thread and never hold the
// threads kept for the stop; another device's STOP gets through as well.
TEST(HubServer, AnswersTheStopOfAPeerThatCrowdsItWithUnfinishedHeads) {
  RunningHub hub;
  ASSERT_TRUE(hub.started());
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<Client>(hub.port(), "127.0.0.2"));
    ASSERT_TRUE(slow.back()->send("GET /hub/v1/info HTTP/1.1\r\nHost: x\r\n"));
  }
  // The hub takes connections in the order they came: the STOP after the 64.
  expect_stop_answered_at_once(hub, "127.0.0.2");
  expect_stop_answered_at_once(hub);
}

// One peer that sends many requests at once (a reverse proxy, a test rig)
// has them all answered in turn, none closed unanswered, and the STOPs it
// sends among them are answered too. Each round, its 64 connections are
// all open before any request is sent.
TEST(HubServer, AnswersEveryRequestOfAPeerThatSendsManyAtOnce) {
  RunningHub hub;
  ASSERT_TRUE(hub.started());
  constexpr int kClients = 64;
  constexpr int kRounds = 4;
  constexpr int kStoppers = 8;
  const std::string info = request_text("GET", "/hub/v1/info");
  const std::string stop = request_text("POST", "/hub/v1/stop", {{"Authorization", hub.bearer()}});
  std::atomic<int> unanswered{0};
  std::atomic<int> stops_answered{0};
  std::barrier all_open(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        const bool stops = c < kStoppers && round == kRounds / 2;
        Client client(hub.port(), "127.0.0.2");
        all_open.arrive_and_wait();
        client.send(stops ? stop : info);
        const Reply reply = testing::parse_reply(client.read_all());
        if (reply.status == 0) unanswered.fetch_add(1);
        if (stops && reply.status == 409) stops_answered.fetch_add(1);
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(stops_answered.load(), kStoppers);
}

}  // namespace
}  // namespace vemro::hub
