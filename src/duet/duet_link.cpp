/*
 * Keeps the caller from waiting on the network once it is logged in. Text written goes into the
 * bridge; the requests that come out are sorted by route to two long-lived workers or a one-off
 * thread, and replies return through one shared channel that read() drains. The threads never
 * touch the bridge: they hold only channels and copies of the host and port. The login runs first,
 * on the caller's thread, and the workers start after the board accepts it.
 */
#include "duet/duet_link.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "duet/duet_http.hpp"
#include "i18n/text.hpp"
#include "net/http_connection.hpp"
#include "net/ws_url.hpp"
#include "platform/thread.hpp"

namespace vemro::duet {

namespace {

using platform::IoError;
using platform::IoKind;

// Body of "vemro-duet-commandes" and "vemro-duet-etat": one request at a
// time, in order, on one kept connection.
void run_worker(std::shared_ptr<RequestChannel> requests, std::shared_ptr<ReplyChannel> replies, std::string host,
                std::uint16_t port) {
  net::HttpConnection connection(host, port, duet_http::timeout_for(0));
  // The next request is taken only after the previous reply was handed over, which keeps commands
  // in order.
  while (auto request = requests->receive()) {
    DuetReply reply{request->id, duet_http::exchange(connection, *request)};
    // A refused reply means nobody listens any more, so the worker ends and its connection closes
    // with it.
    if (!replies->send(std::move(reply))) return;
  }
}

// One request on a fresh connection; its reply is sent when anyone still
// listens.
void run_one(DuetRequest request, std::shared_ptr<ReplyChannel> replies, const std::string& host, std::uint16_t port) {
  net::HttpConnection connection(host, port, duet_http::timeout_for(request.body.size()));
  DuetResult result = duet_http::exchange(connection, request);
  // The goodbye passes a null channel because its answer interests nobody.
  if (replies) replies->send(DuetReply{request.id, std::move(result)});
}

// Keeps the error's kind for the caller and replaces its text with advice; only the default case
// shows the system's own text.
IoError connect_failure(const IoError& error, const std::string& host, std::uint16_t port) {
  switch (error.kind) {
    case IoKind::ConnectionRefused:
      return {error.kind, i18n::format("connexion refusée par {}:{} : vérifiez l'adresse de la carte Duet et que son "
                                       "serveur web est actif (M586 P0 S1)",
                                       "connection refused by {}:{}: check the Duet board address and that its web "
                                       "server is enabled (M586 P0 S1)",
                                       host, port)};
    // A socket timeout can surface as either kind, so both get the same advice.
    case IoKind::WouldBlock:
    case IoKind::TimedOut:
      return {error.kind,
              i18n::format("pas de réponse de {}:{} : la carte Duet est-elle allumée et sur le même réseau ?",
                           "no answer from {}:{}: is the Duet board powered on and on the same network?", host, port)};
    default:
      return {error.kind, i18n::format("carte Duet injoignable ({}:{}) : {}", "Duet board unreachable ({}:{}): {}",
                                       host, port, error.text)};
  }
}

}  // namespace

platform::IoResult<std::unique_ptr<link::Transport>> open_duet_link(std::string_view address, std::string password,
                                                                    std::chrono::milliseconds connect_timeout) {
  auto link = DuetLink::connect(address, std::move(password), connect_timeout);
  if (!link) return std::unexpected(std::move(link.error()));
  return std::unique_ptr<link::Transport>(std::move(*link));
}

DuetLink::DuetLink(DuetBridge bridge, std::string host, std::uint16_t port)
    : bridge_(std::move(bridge)),
      commands_(std::make_shared<RequestChannel>()),
      status_(std::make_shared<RequestChannel>()),
      replies_(std::make_shared<ReplyChannel>()),
      host_(std::move(host)),
      opened_at_(Clock::now()),
      port_(port) {}

platform::IoResult<std::unique_ptr<DuetLink>> DuetLink::connect(std::string_view address, std::string password,
                                                                std::chrono::milliseconds connect_timeout) {
  net::WsAddress parsed = net::ws::parse_url(address, kDefaultPort);
  if (parsed.host.empty()) {
    return std::unexpected(IoError{
        IoKind::InvalidInput,
        i18n::text_string("adresse de la carte Duet vide : saisissez-la dans les réglages de la machine (Liaison)",
                          "empty Duet board address: enter it in the machine settings (Link)")});
  }
  DuetBridge bridge(std::move(password));
  {
    // This connection lives only for the login; the block closes it before the workers open their
    // own.
    net::HttpConnection connection(parsed.host, parsed.port, connect_timeout);
    const DuetRequest login = bridge.connect_request(duet_bridge::utc_now_text());
    // The request is sent here rather than through exchange(), which keeps only an error's text:
    // connect_failure needs its kind as well.
    const auto headers = duet_http::request_headers(login);
    std::vector<net::HeaderPair> borrowed(headers.begin(), headers.end());
    auto answer = connection.request(login.method, login.path, borrowed, login.body);
    if (!answer) return std::unexpected(connect_failure(answer.error(), parsed.host, parsed.port));
    if (answer->status != 200) {
      return std::unexpected(
          IoError{IoKind::InvalidData,
                  i18n::format("{}:{} répond HTTP {} à rr_connect : est-ce bien une carte Duet (RepRapFirmware) ?",
                               "{}:{} answers HTTP {} to rr_connect: is this really a Duet board (RepRapFirmware)?",
                               parsed.host, parsed.port, answer->status)});
    }
    if (auto accepted = bridge.accept_connect_reply(base::utf8_lossy(answer->body)); !accepted) {
      return std::unexpected(IoError{IoKind::PermissionDenied, accepted.error().text()});
    }
  }
  std::unique_ptr<DuetLink> link(new DuetLink(std::move(bridge), parsed.host, parsed.port));
  for (auto [name, channel] :
       {std::pair{"vemro-duet-commandes", link->commands_}, std::pair{"vemro-duet-etat", link->status_}}) {
    // The thread is detached and may outlive the link, so it captures shared pointers and copies,
    // never the link itself.
    auto thread = platform::start_thread(
        name, [channel, replies = link->replies_, host = link->host_, port = link->port_]() mutable {
          run_worker(std::move(channel), std::move(replies), std::move(host), port);
        });
    if (!thread) {
      // The link is dropped without a goodbye: its workers end with it.
      link->commands_->close();
      link->status_->close();
      link->replies_->close_receiver();
      link->bridge_.disconnect_request();
      return std::unexpected(std::move(thread.error()));
    }
    thread->detach();
  }
  // The link's clock starts here, so the time spent on the login and on starting threads is not
  // counted in now_ms().
  link->opened_at_ = Clock::now();
  return link;
}

DuetLink::~DuetLink() {
  // Sent with or without a session; what the board answers is ignored.
  auto thread = platform::start_thread("vemro-duet-fin",
                                       [goodbye = bridge_.disconnect_request(), host = host_, port = port_]() mutable {
                                         run_one(std::move(goodbye), nullptr, host, port);
                                       });
  // If the thread cannot start, the goodbye is skipped; the channels are closed either way, which
  // is what ends the workers.
  if (thread) thread->detach();
  commands_->close();
  status_->close();
  replies_->close_receiver();
}

std::uint64_t DuetLink::now_ms() const {
  // The clamp keeps a negative duration from turning into a huge unsigned number.
  const auto elapsed = std::max(Clock::now() - opened_at_, Clock::duration::zero());
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Asks the bridge for more only when all earlier output was handed out. A round feeds it the
// replies, then the clock, sends the requests this produced and collects the text. A return of 0
// means no text yet, not the end of the link.
platform::IoResult<std::size_t> DuetLink::read(std::span<char> buffer) {
  if (handed_out_ >= pending_output_.size()) {
    pending_output_.clear();
    handed_out_ = 0;
    if (auto reply = replies_->receive_for(kReadWait)) {
      // One time stamp serves the whole batch of waiting replies.
      const std::uint64_t now = now_ms();
      bridge_.handle_reply(reply->id, reply->result, now);
      while (auto more = replies_->try_receive()) bridge_.handle_reply(more->id, more->result, now);
    }
    bridge_.tick(now_ms());
    dispatch_requests();
    // Collected after the dispatch, so that the text of a request that failed to leave is part of
    // the same round.
    pending_output_ += bridge_.take_output();
  }
  // With 100 characters pending and a buffer of 64, one call returns 64, the next 36, and the one
  // after starts a new round.
  const std::size_t count = std::min(buffer.size(), pending_output_.size() - handed_out_);
  std::copy_n(pending_output_.data() + handed_out_, count, buffer.data());
  handed_out_ += count;
  return count;
}

platform::IoResult<void> DuetLink::write_all(std::string_view bytes) {
  // Success here only means that the bridge has the bytes; a board that refuses or does not answer
  // is reported later as text through read().
  bridge_.write(bytes, now_ms());
  dispatch_requests();
  // Appending leaves handed_out_ valid, since it counts from the front of the text.
  pending_output_ += bridge_.take_output();
  return {};
}

// Hands each request to the thread its route calls for, without waiting for any of them. Failures
// are gathered and given to the bridge after the loop; requests the bridge creates in response
// stay there until the next dispatch.
void DuetLink::dispatch_requests() {
  std::vector<std::pair<std::uint64_t, std::string>> undelivered;
  for (DuetRequest& request : bridge_.take_requests()) {
    // Copied first, because the request is moved away below and its id is still needed if the
    // hand-over fails.
    const std::uint64_t id = request.id;
    bool handed = false;
    std::string why;
    switch (request.route) {
      case DuetRoute::Commands: handed = commands_->send(std::move(request)); break;
      case DuetRoute::Status: handed = status_->send(std::move(request)); break;
      // A thread and connection of its own let an urgent request overtake a command that is still
      // waiting for its answer.
      case DuetRoute::Urgent: {
        auto thread = platform::start_thread(
            "vemro-duet-urgence", [request = std::move(request), replies = replies_, host = host_,
                                   port = port_]() mutable { run_one(std::move(request), replies, host, port); });
        handed = thread.has_value();
        if (thread) {
          thread->detach();
        } else {
          why = thread.error().text;
        }
        break;
      }
    }
    if (!handed) {
      // An empty reason means that a channel refused the request, as opposed to a thread that
      // could not start.
      undelivered.emplace_back(
          id, why.empty() ? i18n::text_string("fil de la liaison Duet arrêté", "Duet link thread stopped") : why);
    }
  }
  // Every request gets an answer: one that no thread took fails here.
  for (auto& [id, text] : undelivered) bridge_.handle_reply(id, DuetFailed{std::move(text)}, now_ms());
}

}  // namespace vemro::duet
