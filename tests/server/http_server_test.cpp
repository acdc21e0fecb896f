// The server alone, behind a handler of the test's own, seen from loopback
// clients: what it reads before it judges, what it answers at once, the
// stop that no other peer can hold off, and the bounds on what waits.

#include "server/http_server.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/raw_client.hpp"
#include "platform/file_ops.hpp"
#include "support/temp_folder.hpp"

namespace vemro::http_server {
namespace {

using hub::testing::Client;
using hub::testing::Headers;
using hub::testing::Reply;
using hub::testing::request_text;
using hub::testing::round_trip;
using std::chrono::milliseconds;
using vemro::testing::TempFolder;
using vemro::testing::write_text;
using Clock = std::chrono::steady_clock;

// Whether the calling thread is the server's reader of the connections
// that wait, "vemro-hub-attente" (its name cut as the system keeps it).
bool on_waiting_thread() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return std::string_view(name) == "vemro-hub-atten";
}

// A request that carries "Authorization: ok" is paired, any other refused
// from its head; POST /stop from a paired client is the stop; /open needs
// no code. A paired request is answered with its body; /slow waits until
// the test lets it go, and so does /machine, which may wait for the
// machine; /quiet is answered without its body; /big and /huge are long
// answers; /file/{name} sends that file of the test's folder, and needs no
// code either; /gone is counted apart. The targets are noted in the order their heads are
// judged, and /gate, when the waiting thread judges it, holds that thread
// until the test opens it.
class TestHandler final : public RequestHandler {
 public:
  struct Judged {
    std::string target;
    bool on_waiting_thread;
  };

  Verdict judge(const HttpRequest& request) override {
    judged.fetch_add(1);
    const bool waiting_thread = on_waiting_thread();
    {
      std::unique_lock lock(mutex_);
      judged_in_order_.push_back({request.target, waiting_thread});
      judged_.notify_all();
      if (request.target == "/gate" && waiting_thread) judged_.wait(lock, [&] { return gate_open_; });
    }
    if (request.target == "/open" || request.target.starts_with("/file/")) return {Verdict::Kind::Open, {}};
    if (request.authorization != "ok") {
      return {Verdict::Kind::Answer, HttpAnswer{"no", "text/plain", 401, false, std::nullopt}};
    }
    if (request.method == "POST" && request.target == "/stop") return {Verdict::Kind::Stop, {}};
    return {Verdict::Kind::Paired, {}};
  }

  Waits waits_for(const HttpRequest& request, Verdict::Kind) override {
    return request.target == "/machine" ? Waits::Machine : Waits::Nothing;
  }

  HttpAnswer serve(HttpRequest& request, Verdict::Kind kind) override {
    served.fetch_add(1);
    if (request.target == "/gone") served_gone.fetch_add(1);
    if (request.target == "/machine") served_machine.fetch_add(1);
    if (request.target == "/slow" || request.target == "/machine") {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return released; });
    }
    if (request.target.starts_with("/reserve/")) return reserve(request);
    if (request.target == "/big") return HttpAnswer{std::string(4 << 20, 'b'), "text/plain", 200, false, {}};
    if (request.target == "/quiet") return HttpAnswer{"quiet", "text/plain", 200, false, {}};
    if (request.target == "/huge") return HttpAnswer{std::string(kHuge, 'h'), "text/plain", 200, false, {}};
    if (request.target.starts_with("/file/")) {
      const auto path = files / request.target.substr(std::string_view("/file/").size());
      auto stamp = platform::file_stamp(path);
      if (!stamp) return HttpAnswer{"none", "text/plain", 404, false, {}};
      HttpAnswer answer{{}, "application/octet-stream", 200, false, {}};
      answer.file = FileBody{path, *stamp};
      return answer;
    }
    std::string body = kind == Verdict::Kind::Stop ? "stopped" : kind == Verdict::Kind::Open ? "open:" : "body:";
    return HttpAnswer{body + request.body, "text/plain", 200, false, std::nullopt};
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released = true;
      gate_open_ = true;
    }
    released_.notify_all();
    judged_.notify_all();
  }

  // The heads judged so far, in order; the wait is bounded (only a test
  // that fails reaches it).
  std::vector<Judged> judged_in_order(std::size_t at_least = 0) {
    std::unique_lock lock(mutex_);
    judged_.wait_for(lock, std::chrono::seconds(60), [&] { return judged_in_order_.size() >= at_least; });
    return judged_in_order_;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    judged_.notify_all();
  }

  std::atomic<int> judged{0};
  std::atomic<int> served{0};
  std::atomic<int> reservations{0};
  std::atomic<int> served_gone{0};
  std::atomic<int> served_machine{0};
  // Where /file/ finds its files (set before any is asked for).
  std::filesystem::path files;
  // Larger than what the system takes into its socket buffers.
  static constexpr std::size_t kHuge = 8 << 20;

 private:
  // /reserve/{bytes}, then /wait to be answered once released: reserves
  // that many bytes of the request's memory, answered "reserved" or
  // "refused".
  HttpAnswer reserve(HttpRequest& request) {
    std::string_view rest = std::string_view(request.target).substr(std::string_view("/reserve/").size());
    const bool wait = rest.ends_with("/wait");
    if (wait) rest.remove_suffix(std::string_view("/wait").size());
    const bool reserved = request.memory != nullptr && request.memory->reserve(std::stoul(std::string(rest)));
    reservations.fetch_add(1);
    if (wait) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return released; });
    }
    return HttpAnswer{reserved ? "reserved" : "refused", "text/plain", 200, false, std::nullopt};
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
  std::condition_variable judged_;
  std::vector<Judged> judged_in_order_;
  bool gate_open_ = false;
};

class Server {
 public:
  explicit Server(std::optional<WaitingRoom::Limits> limits = std::nullopt)
      : handler_(std::make_shared<TestHandler>()) {
    auto started = limits ? start(platform::SocketAddress::loopback_v4(0), handler_, *limits)
                          : start(platform::SocketAddress::loopback_v4(0), handler_);
    if (started) server_ = std::move(*started);
  }
  ~Server() { handler_->release(); }

  std::uint16_t port() const { return server_ ? server_->local_address().port : 0; }
  std::size_t held_bytes() const { return server_->held_bytes(); }
  TestHandler& handler() { return *handler_; }

  Reply send(std::string_view method, std::string_view target, Headers headers = {}, std::string_view body = {},
             const char* from = "127.0.0.1") const {
    return round_trip(port(), request_text(method, target, headers, body), from);
  }

 private:
  std::shared_ptr<TestHandler> handler_;
  std::unique_ptr<HttpServer> server_;
};

const Headers kPaired = {{"Authorization", "ok"}};

// What is answered at once is answered within this bound, which only a
// request held until something else ends passes: half the 15 s a head may
// take, so that a stop kept waiting until others' time-outs still fails.
// The stop's figures, in milliseconds, come from an optimised hub under
// the same crowds (system_bench); here the sanitizers and the crowd's own
// threads share two cores with the server, and a stop has taken 2 s.
constexpr int kAtOnceMs = 7'500;

// A paired stop from the address, answered at once.
void expect_stop_answered(const Server& server, const char* from, int bound_ms = kAtOnceMs) {
  const auto started = Clock::now();
  const Reply reply = server.send("POST", "/stop", kPaired, {}, from);
  EXPECT_EQ(reply.body, "stopped") << from;
  EXPECT_LT(Clock::now() - started, milliseconds(bound_ms)) << from;
}

// The same, its head sent in two parts `gap` apart, the first `delay` after
// the connection.
void expect_split_stop_answered(const Server& server, const char* from, milliseconds delay, milliseconds gap) {
  const auto started = Clock::now();
  Client stop(server.port(), from);
  std::this_thread::sleep_for(delay);
  ASSERT_TRUE(stop.send("POST /stop HTTP/1.1\r\n"));
  std::this_thread::sleep_for(gap);
  ASSERT_TRUE(stop.send("Authorization: ok\r\n\r\n"));
  EXPECT_EQ(hub::testing::parse_reply(stop.read_all(kAtOnceMs)).body, "stopped") << from;
  EXPECT_LT(Clock::now() - started, milliseconds(kAtOnceMs)) << from;
}

// Peers that each do `attack` on their connection, opening another
// whenever the server closes it, until the test ends.
class Attack {
 public:
  Attack(const Server& server, std::vector<std::string> addresses,
         std::function<void(Client&, const std::atomic<bool>&)> attack) {
    for (auto& from : addresses) {
      threads_.emplace_back([&server, from = std::move(from), attack, this] {
        while (on_.load()) {
          Client client(server.port(), from.c_str());
          attack(client, on_);
        }
      });
    }
  }
  ~Attack() {
    on_.store(false);
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> on_{true};
  std::vector<std::thread> threads_;
};

TEST(HttpServer, JudgesEachHeadBeforeItReadsTheBody) {
  Server server;
  ASSERT_NE(server.port(), 0);
  const std::string paired = "Authorization: ok\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"paired", "GET /x HTTP/1.1\r\n" + paired + "\r\n", 200, "body:"},
      {"paired with a body", "POST /x HTTP/1.1\r\n" + paired + "Content-Length: 3\r\n\r\nabc", 200, "body:abc"},
      {"unpaired, its body never sent", "POST /x HTTP/1.1\r\nContent-Length: 8192\r\n\r\n", 401, "no"},
      {"open with a small body", "POST /open HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 200, "open:hi"},
      {"open with a body past the unpaired limit", "POST /open HTTP/1.1\r\nContent-Length: 8193\r\n\r\n", 200,
       "open:"},
      {"a length that is no number", "POST /x HTTP/1.1\r\n" + paired + "Content-Length: 12abc\r\n\r\n", 400,
       "Content-Length illisible"},
      {"a negative length", "POST /x HTTP/1.1\r\n" + paired + "Content-Length: -5\r\n\r\n", 400,
       "Content-Length illisible"},
      {"a length past 64 bits", "POST /x HTTP/1.1\r\n" + paired + "Content-Length: 18446744073709551617\r\n\r\n",
       400, "Content-Length illisible"},
      {"chunked", "POST /x HTTP/1.1\r\n" + paired + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
       "les corps découpés (chunked) ne sont pas acceptés"},
      {"a stop with an unreadable length still stops",
       "POST /stop HTTP/1.1\r\n" + paired + "Content-Length: abc\r\n\r\n", 200, "stopped"},
      {"a stop does not wait for its body", "POST /stop HTTP/1.1\r\n" + paired + "Content-Length: 8192\r\n\r\n",
       200, "stopped"},
      {"a chunked stop stops", "POST /stop HTTP/1.1\r\n" + paired + "Transfer-Encoding: chunked\r\n\r\n", 200,
       "stopped"},
      {"a stop announcing a body past the limit stops",
       "POST /stop HTTP/1.1\r\n" + paired + "Content-Length: 100000000\r\n\r\n", 200, "stopped"},
      {"a body past the limit", "POST /x HTTP/1.1\r\n" + paired + "Content-Length: 68157441\r\n\r\n", 413,
       "bad request"},
      {"a body past the limit, unpaired", "POST /x HTTP/1.1\r\nContent-Length: 68157441\r\n\r\n", 413,
       "bad request"},
  };
  for (const auto& c : cases) {
    const Reply reply = round_trip(server.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }

  // A body that comes in pieces, long after its head.
  Client client(server.port());
  ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\n" + paired + "Content-Length: 6\r\n\r\nab"));
  ASSERT_TRUE(client.quiet_for(200));
  ASSERT_TRUE(client.send("cdef"));
  EXPECT_EQ(hub::testing::parse_reply(client.read_all()).body, "body:abcdef");
}

// An address that floods the server with unpaired stop heads announcing a
// body they never send holds nothing: each is answered from its head, and
// the paired stops of another address are answered at once throughout.
TEST(HttpServer, AnswersPairedStopsThroughAFloodOfFakeOnes) {
  Server server;
  ASSERT_NE(server.port(), 0);
  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<Client>> fakes;
    while (flooding.load()) {
      fakes.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
      fakes.back()->send("POST /stop HTTP/1.1\r\nContent-Length: 8192\r\n\r\n");
      std::this_thread::sleep_for(milliseconds(25));  // 40 a second
    }
    for (auto& fake : fakes) {
      if (hub::testing::parse_reply(fake->read_all(2'000)).status == 401) refused.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  for (int i = 0; i < 4; ++i) {
    expect_stop_answered(server, "127.0.0.3");
    std::this_thread::sleep_for(milliseconds(250));
  }
  flooding.store(false);
  flood.join();
  EXPECT_GE(refused.load(), 40);
}

// Peers that send as fast as the socket takes, without end (a head of
// lines that are no fields, a body of 60 MiB), hold off nobody: the whole
// head is bounded, and each connection gets only a small share of the
// reader's turn. Stops from another address are answered at once, whether
// their head comes with the connection or a little later.
TEST(HttpServer, AnswersStopsWhilePeersSendWithoutEnd) {
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "a\n";
  const std::string body(64 * 1024, 'b');
  // Sends the piece again and again while the attack is on and the server
  // keeps the connection.
  auto flood = [](Client& client, const std::atomic<bool>& on, const std::string& piece) {
    while (on.load() && client.send_some(piece)) {
    }
  };
  auto endless_head = [&](Client& client, const std::atomic<bool>& on) {
    if (client.send("GET /x HTTP/1.1\r\n")) flood(client, on, lines);
  };
  auto endless_body = [&](Client& client, const std::atomic<bool>& on) {
    if (client.send("POST /quiet HTTP/1.1\r\nAuthorization: ok\r\nContent-Length: 62914560\r\n\r\n")) {
      flood(client, on, body);
    }
  };
  struct Leg {
    const char* name;
    std::vector<std::string> from;
    std::function<void(Client&, const std::atomic<bool>&)> attack;
  };
  const Leg legs[] = {
      {"one endless head", {"127.0.0.2"}, endless_head},
      {"three endless heads", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, endless_head},
      {"two endless bodies", {"127.0.0.2", "127.0.0.3"}, endless_body},
  };
  for (const Leg& leg : legs) {
    SCOPED_TRACE(leg.name);
    Server server;
    ASSERT_NE(server.port(), 0);
    Attack attack(server, leg.from, leg.attack);
    std::this_thread::sleep_for(milliseconds(300));
    for (int i = 0; i < 4; ++i) {
      expect_stop_answered(server, "127.0.0.9");
      expect_split_stop_answered(server, "127.0.0.9", milliseconds(10), milliseconds(0));
    }
  }
}

// Requests whose bodies never come hold no request thread: the other
// devices are served, and once the bodies come every request is answered.
TEST(HttpServer, HoldsNoThreadForABodyThatHasNotCome) {
  Server server;
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<Client>(server.port(), i < 40 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_TRUE(slow.back()->send("POST /x HTTP/1.1\r\nAuthorization: ok\r\nContent-Length: 8192\r\n\r\n"));
  }
  for (int i = 0; i < 4; ++i) {
    const auto started = Clock::now();
    EXPECT_EQ(server.send("GET", "/x", kPaired, {}, "127.0.0.4").body, "body:");
    EXPECT_LT(Clock::now() - started, milliseconds(kAtOnceMs));
  }
  expect_stop_answered(server, "127.0.0.2");
  const std::string body(8192, 'y');
  for (auto& client : slow) ASSERT_TRUE(client->send(body));
  for (auto& client : slow) EXPECT_EQ(hub::testing::parse_reply(client->read_all()).body, "body:" + body);
}

// Past the bound on connections, the server closes the connection that has
// waited longest without its request, from the address that holds the
// most: the newcomer always gets in, the crowding address's stop included,
// and the lone slow connection of another address stays.
TEST(HttpServer, MakesRoomForTheNewcomerPastItsBound) {
  Server server(WaitingRoom::Limits{64, std::size_t{64} << 20});
  ASSERT_NE(server.port(), 0);
  Client lone(server.port(), "127.0.0.5");
  ASSERT_TRUE(lone.send("GET /x HTTP/1.1\r\nAuthorization: ok\r\n"));
  std::vector<std::unique_ptr<Client>> crowd;
  // A member of the crowd may be closed to make room before its head is
  // sent: the send may fail.
  for (int i = 0; i < 200; ++i) {
    crowd.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    (void)crowd.back()->send("GET /x HTTP/1.1\r\n");
  }
  expect_stop_answered(server, "127.0.0.2");
  expect_stop_answered(server, "127.0.0.3");
  EXPECT_EQ(server.send("GET", "/x", kPaired, {}, "127.0.0.4").body, "body:");
  // The oldest of the crowd were closed to make room.
  int closed = 0;
  for (int i = 0; i < 100; ++i) closed += crowd[i]->closed_silently(kAtOnceMs) ? 1 : 0;
  EXPECT_EQ(closed, 100);
  ASSERT_TRUE(lone.send("\r\n"));
  EXPECT_EQ(hub::testing::parse_reply(lone.read_all()).body, "body:");
}

// The same when the crowd's heads are whole and their bodies never come:
// the newcomer from the crowding address, whose head comes in pieces, is
// not the one closed.
TEST(HttpServer, MakesRoomForTheNewcomerWhileBodiesNeverCome) {
  Server server(WaitingRoom::Limits{64, std::size_t{64} << 20});
  ASSERT_NE(server.port(), 0);
  // A member of the crowd may be closed to make room before its head is
  // sent: the send may fail.
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    (void)crowd.back()->send("POST /x HTTP/1.1\r\nAuthorization: ok\r\nContent-Length: 8192\r\n\r\n");
  }
  for (int i = 0; i < 4; ++i) {
    // So may the stop be, if the server takes it in and makes room before
    // its first piece arrives (the test's thread kept off the processor),
    // whether the send fails or the close comes just after it: then
    // another connection is opened.
    std::unique_ptr<Client> opened;
    for (int tries = 0; tries < 20 && !opened; ++tries) {
      opened = std::make_unique<Client>(server.port(), "127.0.0.2");
      if (!opened->send("POST /stop HTTP/1.1\r\n") || !opened->quiet_for(50)) opened.reset();
    }
    ASSERT_TRUE(opened);
    Client& stop = *opened;
    crowd.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    (void)crowd.back()->send("POST /x HTTP/1.1\r\nAuthorization: ok\r\nContent-Length: 8192\r\n\r\n");
    ASSERT_TRUE(stop.send("Authorization: ok\r\n\r\n"));
    EXPECT_EQ(hub::testing::parse_reply(stop.read_all()).body, "stopped");
  }
}

// When every address holds one connection, the one closed is from an
// address whose connections had to be closed lately, then the one that
// sent nothing, then the oldest: past the bound, a crowd of 300 addresses
// that each reopen at once what the server closes, idle or with a byte of
// a head, never has the newcomer closed, however slowly its head comes.
TEST(HttpServer, ClosesTheCrowdNotTheNewcomerWhenEveryAddressHoldsAsMany) {
  std::vector<std::string> crowd;
  for (int i = 0; i < 300; ++i) crowd.push_back("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200));
  for (const char* first : {"", "G"}) {
    SCOPED_TRACE(*first ? "partial heads" : "idle");
    Server server(WaitingRoom::Limits{64, std::size_t{64} << 20});
    ASSERT_NE(server.port(), 0);
    Attack attack(server, crowd, [first](Client& client, const std::atomic<bool>& on) {
      if (*first) client.send(first);
      while (on.load() && client.quiet_for(50)) {
      }
    });
    std::this_thread::sleep_for(milliseconds(500));
    for (int i = 0; i < 4; ++i) {
      expect_stop_answered(server, "127.0.0.9");
      expect_split_stop_answered(server, "127.0.0.9", milliseconds(0), milliseconds(30));
      expect_split_stop_answered(server, "127.0.0.9", milliseconds(0), milliseconds(300));
    }
  }
}

// Past the bound on bytes, the connection that has held its bytes longest
// without progress is closed. A body's memory is counted as it is taken
// (its allocation, not the bytes that came): a body that must grow makes
// room by closing the oldest of the bodies that stopped coming.
TEST(HttpServer, ClosesTheStalestPastItsBoundOnBytes) {
  Server server(WaitingRoom::Limits{1000, std::size_t{1} << 20});
  ASSERT_NE(server.port(), 0);
  // Each holds 32 KiB for the 20 KiB that came: 768 KiB in all.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 24; ++i) {
    stalled.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(stalled.back()->send("POST /x HTTP/1.1\r\nAuthorization: ok\r\nContent-Length: 1000000\r\n\r\n" +
                                     std::string(20 * 1024, 's')));
    ASSERT_TRUE(stalled.back()->quiet_for(10));
  }
  const std::string body(400 * 1024, 'u');
  const Reply upload = server.send("POST", "/x", kPaired, body, "127.0.0.3");
  EXPECT_EQ(upload.status, 200);
  EXPECT_TRUE(upload.body == "body:" + body) << upload.body.size();
  EXPECT_TRUE(stalled.front()->closed_silently(kAtOnceMs));
  EXPECT_TRUE(stalled.back()->quiet_for(100));
}

// Heads read whole as their connections are accepted take the memory past
// its bound too: room is made at once, not when the next thing happens.
TEST(HttpServer, MakesRoomAtOnceForHeadsThatPassTheBound) {
  Server server(WaitingRoom::Limits{1000, std::size_t{1} << 20});
  ASSERT_NE(server.port(), 0);
  std::string fat_head = "GET /x HTTP/1.1\r\n";
  while (fat_head.size() < 60 * 1024) fat_head += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  std::vector<std::unique_ptr<Client>> heads;
  for (int i = 0; i < 30; ++i) {
    heads.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(heads.back()->send(fat_head));
    ASSERT_TRUE(heads.back()->quiet_for(10));
  }
  EXPECT_TRUE(heads.front()->closed_silently(kAtOnceMs));
  EXPECT_TRUE(heads.back()->quiet_for(100));
}

// What a whole head leaves in its request (the long fields the hub reads)
// counts until the connection closes, through the wait for a body that
// never comes: past the bound the stalest are closed.
TEST(HttpServer, CountsWhatARequestKeepsOfItsHeadUntilItCloses) {
  Server server(WaitingRoom::Limits{1000, std::size_t{1} << 20});
  ASSERT_NE(server.port(), 0);
  const std::string value(12'000, 'v');
  const std::string head = "POST /x HTTP/1.1\r\nAuthorization: ok\r\nX-Vemro-Client: " + value +
                           "\r\nX-Vemro-Device: " + value + "\r\nX-Vemro-Lang: " + value +
                           "\r\nContent-Length: 100\r\n\r\n";
  // 36 KiB kept by each: 1.4 MiB in all.
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 40; ++i) {
    kept.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(kept.back()->send(head));
    ASSERT_TRUE(kept.back()->quiet_for(10));
  }
  EXPECT_TRUE(kept.front()->closed_silently(kAtOnceMs));
  EXPECT_TRUE(kept.back()->quiet_for(100));
  expect_stop_answered(server, "127.0.0.3");
}

// Connections opened as fast as the server takes them, each sending a
// long head that never ends, keep no newcomer waiting: its first bytes are
// read before anyone's are read further, so a paired stop on a fresh
// connection, or on one opened a while before, is answered at once.
TEST(HttpServer, HearsTheNewcomersFirstWhileCrowdsStreamLongHeads) {
  Server server;
  ASSERT_NE(server.port(), 0);
  std::string head = "GET /x HTTP/1.1\r\n";
  while (head.size() < 60 * 1024) head += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  std::atomic<bool> on{true};
  std::vector<std::thread> crowd;
  for (int t = 0; t < 2; ++t) {
    crowd.emplace_back([&, t] {
      // Each holds its last 300, closing the oldest as it opens another.
      std::vector<std::unique_ptr<Client>> held(300);
      for (std::size_t i = 0; on.load(); i = (i + 1) % held.size()) {
        const std::string from = "127.0.1." + std::to_string(1 + (i + 300 * t) % 30);
        held[i] = std::make_unique<Client>(server.port(), from.c_str());
        held[i]->send_some(head);
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  for (int i = 0; i < 6; ++i) {
    Client early(server.port(), "127.0.0.9");
    // A fresh connection first waits in the system's queue behind the
    // crowd's, which the server takes as fast as its share of the processor
    // allows: under the sanitizers, with the crowd's threads on the same
    // two cores, that has taken 10 s.
    expect_stop_answered(server, "127.0.0.9", 4 * kAtOnceMs);
    ASSERT_TRUE(early.send(request_text("POST", "/stop", kPaired)));
    EXPECT_EQ(hub::testing::parse_reply(early.read_all(kAtOnceMs)).body, "stopped");
  }
  on.store(false);
  for (auto& thread : crowd) thread.join();
}

// The connections the system holds for the listener on the port, not yet
// accepted.
std::size_t not_accepted(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    unsigned local = 0, state = 0;
    unsigned long queued = 0;
    if (std::sscanf(line.c_str(), "%*d: %*8x:%4x %*8x:%*4x %2x %*8x:%8lx", &local, &state, &queued) != 3) continue;
    if (local == port && state == 0x0A) return queued;  // listening
  }
  return 0;
}

// The order in which the waiting thread reads, seen without a clock: held
// in the judgment of another head while a crowd's long heads all come, and
// then a stop on a connection taken in before them, it reads the stop
// first once it is let go; the crowd's heads, whole since before the stop
// came, are judged after it.
TEST(HttpServer, ReadsANewcomersStopBeforeTheLongHeadsThatCameFirst) {
  Server server;
  ASSERT_NE(server.port(), 0);
  TestHandler& handler = server.handler();
  Client stop(server.port(), "127.0.0.9");
  // A head that comes once its connection waits is judged on the waiting
  // thread; one read as its connection is taken in is judged there, and
  // another is tried, later.
  std::vector<std::unique_ptr<Client>> gates;
  for (int wait_ms = 20;; wait_ms *= 2) {
    gates.push_back(std::make_unique<Client>(server.port(), "127.0.0.8"));
    ASSERT_TRUE(gates.back()->quiet_for(wait_ms));
    ASSERT_TRUE(gates.back()->send(request_text("GET", "/gate", kPaired)));
    const auto judged = handler.judged_in_order(gates.size());
    ASSERT_EQ(judged.size(), gates.size());
    if (judged.back().on_waiting_thread) break;
    ASSERT_LT(wait_ms, 5'000) << "no head was judged on the waiting thread";
  }
  std::string head = "GET /crowd HTTP/1.1\r\n";
  while (head.size() < 16 * 1024) head += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  head += "\r\n";
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 64; ++i) {
    crowd.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(crowd.back()->send(head));
  }
  for (int i = 0; i < 60'000 && not_accepted(server.port()) > 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(stop.send(request_text("POST", "/stop", kPaired)));
  handler.open_gate();

  EXPECT_EQ(hub::testing::parse_reply(stop.read_all()).body, "stopped");
  for (auto& member : crowd) EXPECT_EQ(hub::testing::parse_reply(member->read_all()).status, 401);
  const auto judged = handler.judged_in_order();
  const auto stop_at = std::ranges::find(judged, "/stop", &TestHandler::Judged::target);
  ASSERT_NE(stop_at, judged.end());
  EXPECT_TRUE(stop_at->on_waiting_thread);
  EXPECT_EQ(std::ranges::count(judged.begin(), stop_at, "/crowd", &TestHandler::Judged::target), 0)
      << "long heads judged before the stop";
  EXPECT_EQ(std::ranges::count(judged, "/crowd", &TestHandler::Judged::target), 64);
}

// An answer not yet written counts too; one sent from a file only by the
// piece in hand, however large the file and however many read it.
TEST(HttpServer, CountsTheAnswersNotYetWritten) {
  // Room for one long answer, not two.
  Server server(WaitingRoom::Limits{1000, std::size_t{12} << 20});
  ASSERT_NE(server.port(), 0);
  const TempFolder files;
  write_text(files / "file", std::string(TestHandler::kHuge, 'f'));
  server.handler().files = files.path();
  std::vector<std::unique_ptr<Client>> shared;
  for (int i = 0; i < 8; ++i) {
    shared.push_back(std::make_unique<Client>(server.port(), "127.0.0.4"));
    ASSERT_TRUE(shared.back()->send(request_text("GET", "/file/file")));
  }
  Client unread(server.port(), "127.0.0.5");
  ASSERT_TRUE(unread.send(request_text("GET", "/huge", kPaired)));
  // Long enough for the system to have taken what it takes of it.
  std::this_thread::sleep_for(milliseconds(1000));
  Client read(server.port(), "127.0.0.5");
  ASSERT_TRUE(read.send(request_text("GET", "/huge", kPaired)));
  // Read at once, all of them: one after the other, the last could outlast
  // its wait on a slow machine.
  std::vector<Client*> readers = {&read};
  for (auto& reader : shared) readers.push_back(reader.get());
  std::atomic<int> whole{0};
  std::vector<std::thread> reading;
  for (Client* reader : readers) {
    reading.emplace_back([&whole, reader] {
      if (hub::testing::parse_reply(reader->read_all(120'000)).body.size() == TestHandler::kHuge) whole.fetch_add(1);
    });
  }
  for (auto& thread : reading) thread.join();
  EXPECT_EQ(whole.load(), 9);
  EXPECT_LT(hub::testing::parse_reply(unread.read_all(5'000)).body.size(), TestHandler::kHuge);
}

// A file's bytes: its own, and varying along it, so that a byte out of its
// place, or from another file, shows.
std::string file_bytes(int number, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 131 + k / 4099 + number * 37) % 251);
  return bytes;
}

// Peers without the code that each ask for a large file of their own and
// read none of it hold only the piece in hand of each, however large the
// files together: none is held whole, no connection is closed for want of
// room, a stop is answered meanwhile, and each file then comes whole.
TEST(HttpServer, HoldsOnlyThePieceInHandOfFilesThatTheirPeersDoNotRead) {
  // Ten files, together five times the bound.
  constexpr std::size_t kFileSize = std::size_t{4} << 20;
  Server server(WaitingRoom::Limits{1000, 2 * kFileSize});
  ASSERT_NE(server.port(), 0);
  const TempFolder files;
  std::vector<std::string> contents;
  for (int i = 0; i < 10; ++i) {
    contents.push_back(file_bytes(i, kFileSize));
    write_text(files / std::to_string(i), contents.back());
  }
  server.handler().files = files.path();
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(peers.back()->send(request_text("GET", "/file/" + std::to_string(i))));
  }
  // Every answer has begun: what it holds of its file now is all it ever
  // holds while its peer does not read.
  for (auto& peer : peers) ASSERT_FALSE(peer->quiet_for(kAtOnceMs));
  EXPECT_LT(server.held_bytes(), kFileSize);
  expect_stop_answered(server, "127.0.0.3");

  std::vector<std::string> bodies(peers.size());
  std::vector<std::thread> reading;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    reading.emplace_back([&, i] { bodies[i] = hub::testing::parse_reply(peers[i]->read_all()).body; });
  }
  for (auto& thread : reading) thread.join();
  for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_TRUE(bodies[i] == contents[i]) << i << ": " << bodies[i].size();
}

// A file that changes while its answer is sent ends that answer short, its
// connection closed: the peer never gets two versions mixed. The next
// peer gets the new one whole.
TEST(HttpServer, EndsAFileAnswerShortRatherThanMixTwoVersions) {
  Server server;
  ASSERT_NE(server.port(), 0);
  const TempFolder files;
  server.handler().files = files.path();
  const auto path = files / "f";
  const std::string before = file_bytes(1, TestHandler::kHuge);
  // Rewritten in place, its length differs, whatever the resolution of the
  // system's file times.
  const std::string replaced = file_bytes(2, TestHandler::kHuge);
  const std::string rewritten = file_bytes(3, TestHandler::kHuge) + "!";
  struct Change {
    const char* what;
    const std::string& bytes;
    bool in_place;
  };
  const Change changes[] = {{"replaced", replaced, false}, {"rewritten in place", rewritten, true}};
  for (const auto& change : changes) {
    write_text(path, before);
    Client reader(server.port());
    ASSERT_TRUE(reader.send(request_text("GET", "/file/f")));
    ASSERT_FALSE(reader.quiet_for(kAtOnceMs)) << change.what;
    if (change.in_place) {
      write_text(path, change.bytes);
    } else {
      write_text(files / "new", change.bytes);
      std::filesystem::rename(files / "new", path);
    }
    const Reply cut = hub::testing::parse_reply(reader.read_all());
    EXPECT_EQ(cut.header("Content-Length"), std::to_string(before.size())) << change.what;
    EXPECT_LT(cut.body.size(), before.size()) << change.what;
    EXPECT_TRUE(before.starts_with(cut.body)) << change.what;
    EXPECT_TRUE(server.send("GET", "/file/f").body == change.bytes) << change.what;
  }
}

// What the hub reserves for a request it serves counts with the memory of
// the connections until the request is answered, and only what fits is
// granted: nothing is closed to make room for it.
TEST(HttpServer, CountsWhatARequestReservesUntilItIsAnswered) {
  Server server(WaitingRoom::Limits{1000, std::size_t{1} << 20});
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.send("GET", "/reserve/2000000", kPaired).body, "refused");
  EXPECT_EQ(server.send("GET", "/reserve/700000", kPaired).body, "reserved");

  // A request that holds its reservation while it is served.
  Client holder(server.port(), "127.0.0.2");
  ASSERT_TRUE(holder.send(request_text("GET", "/reserve/700000/wait", kPaired)));
  for (int i = 0; i < 10'000 && server.handler().reservations.load() < 3; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(server.handler().reservations.load(), 3);
  EXPECT_EQ(server.send("GET", "/reserve/700000", kPaired, {}, "127.0.0.3").body, "refused");
  // Refused, it closed no one.
  EXPECT_TRUE(holder.quiet_for(100));
  server.handler().release();
  EXPECT_EQ(hub::testing::parse_reply(holder.read_all(10'000)).body, "reserved");
  EXPECT_EQ(server.send("GET", "/reserve/700000", kPaired, {}, "127.0.0.3").body, "reserved");
}

// A request whose head came in pieces is whole only on the waiting thread:
// an idle request thread serves it at once, whatever else waits.
TEST(HttpServer, ServesAWholeRequestAtOnceWhileAThreadIsIdle) {
  Server server;
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<Client>> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 16; ++i) {
      slow.push_back(std::make_unique<Client>(server.port(), from));
      ASSERT_TRUE(slow.back()->send("G"));
    }
  }
  // Threads that served once linger, idle, for the next request.
  EXPECT_EQ(server.send("GET", "/x", kPaired).body, "body:");
  for (int i = 0; i < 20; ++i) {
    Client client(server.port(), "127.0.0.6");
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nAuthorization: ok\r\n"));
    ASSERT_TRUE(client.quiet_for(20));
    const auto whole = Clock::now();
    ASSERT_TRUE(client.send("\r\n"));
    EXPECT_EQ(hub::testing::parse_reply(client.read_all()).body, "body:");
    EXPECT_LT(Clock::now() - whole, milliseconds(kAtOnceMs));
  }
}

// A peer that does not read its long answer holds no thread either.
TEST(HttpServer, WritesAnAnswerThatThePeerReadsSlowlyWithoutAThread) {
  Server server;
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 66; ++i) {
    readers.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(readers.back()->send(request_text("GET", "/big", kPaired)));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server.send("GET", "/x", kPaired, {}, "127.0.0.3").body, "body:");
  // All read at once: one after the other, the last would outlast the time
  // its answer is given on a slow machine.
  std::atomic<int> whole{0};
  std::vector<std::thread> reading;
  for (auto& reader : readers) {
    reading.emplace_back([&whole, &reader] {
      if (hub::testing::parse_reply(reader->read_all(60'000)).body.size() == 4u << 20) whole.fetch_add(1);
    });
  }
  for (auto& thread : reading) thread.join();
  EXPECT_EQ(whole.load(), 66);
}

// Paired /slow requests (or others of the target) from the addresses in
// turn, that wait until the test lets the handler go; returned once
// `served` of them are being served (their threads start slowly under the
// sanitizers).
std::vector<std::unique_ptr<Client>> hold_slow_requests(Server& server, std::vector<const char*> from, int count,
                                                        int served, std::string_view target = "/slow") {
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < count; ++i) {
    waiting.push_back(std::make_unique<Client>(server.port(), from[i % from.size()]));
    EXPECT_TRUE(waiting.back()->send(request_text("GET", target, kPaired)));
  }
  for (int i = 0; i < 1000 && server.handler().served.load() < served; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(server.handler().served.load(), served);
  return waiting;
}

// Lets the slow requests go; each is answered.
void release_slow_requests(Server& server, const std::vector<std::unique_ptr<Client>>& waiting) {
  server.handler().release();
  for (auto& client : waiting) EXPECT_EQ(hub::testing::parse_reply(client->read_all()).body, "body:");
}

// Requests that wait for a slow handler are served in turn once it lets
// go, none closed unanswered; a stop among them is served at once on the
// threads kept for it.
TEST(HttpServer, KeepsThreadsForTheStopWhileEveryRequestThreadIsBusy) {
  Server server;
  ASSERT_NE(server.port(), 0);
  // As many addresses as threads: each takes one, the spare ones included.
  std::vector<std::string> addresses;
  std::vector<const char*> from;
  for (unsigned i = 0; i < kMaxRequestThreads; ++i) addresses.push_back("127.0.1." + std::to_string(1 + i));
  for (const auto& address : addresses) from.push_back(address.c_str());
  const auto waiting = hold_slow_requests(server, from, 80, kMaxRequestThreads);
  expect_stop_answered(server, "127.0.1.1");
  expect_stop_answered(server, "127.0.0.3");
  release_slow_requests(server, waiting);
}

// One address, paired or not, is served on at most its share of the
// request threads: however many of its requests wait for a slow handler,
// another address is served at once, and they all are in turn.
TEST(HttpServer, KeepsRequestThreadsForOtherAddressesWhileOneHoldsItsShare) {
  Server server;
  ASSERT_NE(server.port(), 0);
  const auto waiting = hold_slow_requests(server, {"127.0.0.2"}, 80, kThreadsPerAddress);
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    EXPECT_EQ(server.send("GET", "/x", kPaired, {}, from).body, "body:") << from;
    EXPECT_EQ(server.send("GET", "/open", {}, {}, from).body, "open:") << from;
  }
  EXPECT_EQ(server.handler().served.load(), static_cast<int>(kThreadsPerAddress) + 4);
  release_slow_requests(server, waiting);
}

// A few addresses together cannot hold every request thread either: once
// they are served on all but the spare ones, an address served on none
// still is, at once.
TEST(HttpServer, KeepsSpareRequestThreadsForAnAddressServedOnNone) {
  Server server;
  ASSERT_NE(server.port(), 0);
  const int busy = static_cast<int>(kMaxRequestThreads - kSpareThreads);
  const auto waiting = hold_slow_requests(server, {"127.0.0.2", "127.0.0.3"}, 80, busy);
  for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
    EXPECT_EQ(server.send("GET", "/x", kPaired, {}, from).body, "body:") << from;
    EXPECT_EQ(server.send("GET", "/open", {}, {}, from).body, "open:") << from;
  }
  EXPECT_EQ(server.handler().served.load(), busy + 4);
  release_slow_requests(server, waiting);
}

// Requests that may wait for the machine are served on a bound of the
// request threads, all addresses together: however many addresses keep
// one waiting, the requests of another address that are answered at once
// are served while those held still wait, and so are those of an address
// whose own request waits for the machine. The requests past the bound
// are all served in turn once the machine lets the others go.
TEST(HttpServer, KeepsRequestThreadsForWhatIsAnsweredAtOnceWhileManyAddressesWaitForTheMachine) {
  Server server;
  ASSERT_NE(server.port(), 0);
  std::vector<std::string> addresses;
  std::vector<const char*> from;
  for (int i = 0; i < 80; ++i) addresses.push_back("127.0.2." + std::to_string(1 + i));
  for (const auto& address : addresses) from.push_back(address.c_str());
  const auto waiting = hold_slow_requests(server, from, 80, kMachineThreads, "/machine");
  // Requests answered at once that wait in the handler too, each from an
  // address of its own: they hold threads beside the machine's bound.
  std::vector<std::string> other_addresses;
  std::vector<const char*> others;
  for (int i = 0; i < 32; ++i) other_addresses.push_back("127.0.3." + std::to_string(1 + i));
  for (const auto& address : other_addresses) others.push_back(address.c_str());
  const auto slow = hold_slow_requests(server, others, 32, kMachineThreads + 32);
  for (const char* address : {"127.0.0.3", "127.0.2.1", "127.0.2.80"}) {
    EXPECT_EQ(server.send("GET", "/x", kPaired, {}, address).body, "body:") << address;
    EXPECT_EQ(server.send("GET", "/open", {}, {}, address).body, "open:") << address;
  }
  expect_stop_answered(server, "127.0.2.2");
  EXPECT_EQ(server.handler().served_machine.load(), static_cast<int>(kMachineThreads));
  for (const auto& client : waiting) EXPECT_TRUE(client->quiet_for(0));
  release_slow_requests(server, waiting);
  for (auto& client : slow) EXPECT_EQ(hub::testing::parse_reply(client->read_all()).body, "body:");
  EXPECT_EQ(server.handler().served_machine.load(), 80);
}

// Whether the system still lists the connection between these two loopback
// ports, from either end: it no longer does once it was reset.
bool connection_listed(std::uint16_t one, std::uint16_t other) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0;
    if (std::sscanf(line.c_str(), "%*d: %*8x:%4x %*8x:%4x", &local, &remote) != 2) continue;
    if ((local == one && remote == other) || (local == other && remote == one)) return true;
  }
  return false;
}

// A request that waits for a thread is sent nothing while its peer's stream
// goes on. Once the peer ends it, the request is sent the start of its
// answer: a peer that has closed its connection resets it then, and its
// request is dropped unserved at its turn, while a peer that only shut down
// its sending side, as some clients do, is answered whole.
TEST(HttpServer, DropsTheRequestsOfPeersThatLeftWhileTheyWaited) {
  Server server;
  ASSERT_NE(server.port(), 0);
  const auto waiting =
      hold_slow_requests(server, {"127.0.0.2"}, static_cast<int>(kThreadsPerAddress) + 4, kThreadsPerAddress);
  Client patient(server.port(), "127.0.0.2");
  ASSERT_TRUE(patient.send(request_text("GET", "/x", kPaired)));
  EXPECT_TRUE(patient.quiet_for(300));
  std::vector<std::uint16_t> left;
  for (int i = 0; i < 20; ++i) {
    Client leaving(server.port(), "127.0.0.2");
    ASSERT_TRUE(leaving.send(request_text("GET", "/gone", kPaired)));
    left.push_back(leaving.local_port());
    leaving.close();
  }
  const auto closed = Clock::now();
  for (const std::uint16_t port : left) {
    while (connection_listed(port, server.port()) && Clock::now() - closed < milliseconds(5'000)) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(connection_listed(port, server.port())) << port;
  }
  Client half_closed(server.port(), "127.0.0.2");
  ASSERT_TRUE(half_closed.send(request_text("GET", "/x", kPaired)));
  half_closed.shutdown_write();
  release_slow_requests(server, waiting);
  for (Client* client : {&patient, &half_closed}) {
    const Reply reply = hub::testing::parse_reply(client->read_all());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "body:");
  }
  EXPECT_EQ(server.handler().served_gone.load(), 0);
}

}  // namespace
}  // namespace vemro::http_server
