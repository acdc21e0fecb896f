#include "server/connection.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace vemro::http_server {

namespace {

using std::chrono::milliseconds;

// The whole head of a request must arrive within this time.
constexpr milliseconds kHeadDeadline{15'000};
// A body, or an answer, gets this long, and as long again as it takes at
// the slowest rate a client is allowed.
constexpr milliseconds kTransferAllowance{15'000};
constexpr std::uint64_t kMinBytesPerSecond = 64 * 1024;
// What is read and dropped, at most, before closing a connection whose
// request was not read whole: closing with unread bytes would make the
// system reset the connection and the peer lose its answer.
constexpr std::size_t kDrainBytes = 1024 * 1024;
constexpr milliseconds kDrainDeadline{1'000};
constexpr std::size_t kReadChunk = 8192;
// The body grows by at most this much per read: its memory follows the
// bytes that came, not the length announced.
constexpr std::size_t kBodyChunk = 64 * 1024;
// An answer body up to this size leaves with its head, in one write.
constexpr std::size_t kJoinedWrite = 64 * 1024;

Clock::time_point transfer_deadline(Clock::time_point now, std::uint64_t bytes) {
  return now + kTransferAllowance + milliseconds(bytes * 1000 / kMinBytesPerSecond);
}

// A read or write that found nothing to do at once.
bool nothing_now(const platform::IoError& error) {
  return error.kind == platform::IoKind::TimedOut || error.kind == platform::IoKind::WouldBlock;
}

std::span<std::uint8_t> bytes_of(std::span<char> chars) {
  return {reinterpret_cast<std::uint8_t*>(chars.data()), chars.size()};
}

}  // namespace

Connection::Connection(platform::TcpStream stream, std::string peer, std::uint64_t id, ConnectionCount::Ticket ticket,
                       Clock::time_point now)
    : stream_(std::move(stream)),
      peer_(std::move(peer)),
      id_(id),
      ticket_(std::move(ticket)),
      deadline_(now + kHeadDeadline) {
  // Reads and writes take what can be done at once.
  stream_.set_read_timeout(0);
  stream_.set_write_timeout(0);
  (void)stream_.set_nodelay(true);
}

void Connection::read_available(RequestHandler& handler, Clock::time_point now) {
  for (;;) {
    const Stage before = stage_;
    switch (stage_) {
      case Stage::Head: read_head(handler, now); break;
      case Stage::Body: read_body(now); break;
      case Stage::Draining: read_leftover(); break;
      default: return;
    }
    if (stage_ == before) return;  // nothing more has come
  }
}

std::optional<std::size_t> Connection::read_some(std::span<char> into) {
  const auto got = stream_.read(bytes_of(into));
  if (got) return *got;
  if (!nothing_now(got.error())) end();
  return std::nullopt;
}

void Connection::read_head(RequestHandler& handler, Clock::time_point now) {
  std::array<char, kReadChunk> buffer;
  while (stage_ == Stage::Head) {
    const auto got = read_some(buffer);
    if (!got) return;
    std::size_t used = 0;
    if (*got == 0) {
      peer_closed_ = true;
      parser_.end_of_stream();
    } else {
      used = parser_.feed(std::string_view(buffer.data(), *got));
    }
    switch (parser_.state()) {
      case HeadParser::State::Reading: break;
      case HeadParser::State::Refused:
        unread_ = true;
        answer(bad_request_answer(parser_.refusal()), now);
        return;
      case HeadParser::State::Done:
        take_head(handler, std::string(buffer.data() + used, *got - used), now);
        return;
    }
  }
}

void Connection::take_head(RequestHandler& handler, std::string rest, Clock::time_point now) {
  const RequestHead head = parser_.take_head();
  auto request = build_request(head, peer_);
  if (!request) {
    unread_ = true;
    return answer(bad_request_answer(kBadRequest), now);
  }
  request_ = std::move(*request);
  head_only_ = request_.method == "HEAD";
  Verdict verdict = handler.judge(request_);
  kind_ = verdict.kind;
  const Framing framing = head.framing();
  body_length_ = framing == Framing::Length ? head.content_length() : 0;
  // Bytes that follow the head, or were announced, and that are not read.
  const bool more = framing != Framing::Length || body_length_ > 0 || !rest.empty();
  switch (kind_) {
    case Verdict::Kind::Answer:
      unread_ = more;
      return answer(std::move(verdict.answer), now);
    case Verdict::Kind::Stop:
      // The stop needs no body: it is served now, whatever is still to come.
      unread_ = more;
      stage_ = Stage::Ready;
      return;
    case Verdict::Kind::Open:
    case Verdict::Kind::Paired: break;
  }
  if (framing != Framing::Length) {
    unread_ = true;
    return answer(framing == Framing::UnreadableLength ? unreadable_length_answer() : transfer_coding_answer(), now);
  }
  if (kind_ == Verdict::Kind::Open && body_length_ > kBodyBeforePairing) {
    // What is served without the code needs no body: it is not read.
    unread_ = true;
    body_length_ = 0;
    stage_ = Stage::Ready;
    return;
  }
  start_body(std::move(rest), now);
}

void Connection::start_body(std::string rest, Clock::time_point now) {
  if (rest.size() >= body_length_) {
    unread_ = rest.size() > body_length_;
    rest.resize(static_cast<std::size_t>(body_length_));
    request_.body = std::move(rest);
    stage_ = Stage::Ready;
    return;
  }
  request_.body = std::move(rest);
  stage_ = Stage::Body;
  deadline_ = transfer_deadline(now, body_length_);
}

void Connection::read_body(Clock::time_point now) {
  std::string& body = request_.body;
  const auto total = static_cast<std::size_t>(body_length_);
  while (stage_ == Stage::Body) {
    const std::size_t filled = body.size();
    body.resize(std::min(total, filled + kBodyChunk));
    const auto got = read_some(std::span(body).subspan(filled));
    if (!got || *got == 0) {
      body.resize(filled);
      if (!got) return;
      // The stream ended before the body.
      peer_closed_ = true;
      return answer(bad_request_answer(kBadRequest), now);
    }
    body.resize(filled + *got);
    if (body.size() == total) stage_ = Stage::Ready;
  }
}

void Connection::read_leftover() {
  std::array<char, kReadChunk> buffer;
  while (stage_ == Stage::Draining) {
    const auto got = read_some(buffer);
    if (!got) return;
    dropped_ += *got;
    if (*got == 0 || dropped_ >= kDrainBytes) end();
  }
}

void Connection::answer(HttpAnswer answer, Clock::time_point now) {
  out_head_ = answer_head(answer);
  out_body_.clear();
  if (!head_only_ && !answer.body.empty()) {
    if (answer.body.size() <= kJoinedWrite) {
      out_head_ += answer.body;
    } else {
      out_body_ = std::move(answer.body);
    }
  }
  written_ = 0;
  stage_ = Stage::Writing;
  deadline_ = transfer_deadline(now, out_head_.size() + out_body_.size());
  write_available(now);
}

void Connection::write_available(Clock::time_point now) {
  while (stage_ == Stage::Writing) {
    const std::string_view pending = written_ < out_head_.size()
                                         ? std::string_view(out_head_).substr(written_)
                                         : std::string_view(out_body_).substr(written_ - out_head_.size());
    if (pending.empty()) return finish(now);
    const auto wrote =
        stream_.write(std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
    if (!wrote) {
      if (!nothing_now(wrote.error())) end();
      return;
    }
    if (*wrote == 0) return end();
    written_ += *wrote;
  }
}

void Connection::finish(Clock::time_point now) {
  std::string().swap(out_head_);
  std::string().swap(out_body_);
  // A peer that sent nothing after its request is done with at once.
  if (peer_closed_ || !unread_) return end();
  (void)stream_.shutdown_write();
  stage_ = Stage::Draining;
  deadline_ = now + kDrainDeadline;
  read_leftover();
}

void Connection::expire(Clock::time_point now) {
  if (stage_ != Stage::Body) return end();
  // A body that stopped coming.
  unread_ = true;
  answer(bad_request_answer(kBadRequest), now);
}

}  // namespace vemro::http_server
