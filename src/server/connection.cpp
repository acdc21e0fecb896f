#include "server/connection.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "platform/file_ops.hpp"

namespace vemro::http_server {

namespace {

using std::chrono::milliseconds;

// The whole head of a request must arrive within this time from the
// connection's start, whatever it sends meanwhile.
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
// The body's first allocation, at most; each later one doubles it, up to
// the length announced. Its memory follows the bytes that came, not the
// length announced: a peer that announces much and sends little holds
// little.
constexpr std::size_t kFirstBodyStep = 16 * 1024;
// An answer body up to this size leaves with its head, in one write.
constexpr std::size_t kJoinedWrite = 64 * 1024;
// A longer file is read this much at a time, and its answer holds no more:
// as many connections as the bound on them allows, each holding its piece,
// stay within the bound on bytes (16,384 of them hold 256 MiB), so peers
// that ask for large files and never read them push out no one.
constexpr std::size_t kFilePiece = 16 * 1024;
// What the system may hold of a longer answer that the peer does not read
// (it counts twice as much): left to itself it takes megabytes per
// connection, and a thousand peers that ask for a large file and never read
// it would take all the memory the system keeps for every connection, the
// STOP's included. Even at 256 KiB, 6,000 such peers took it past the point
// where the system refuses every send and drops what comes; at 64 KiB they
// hold 750 MiB, and a reader on the local network still gets its answer
// at tens of megabytes a second.
constexpr std::uint32_t kLongAnswerSendBuffer = 64 * 1024;

// What a connection holds besides its buffers, counted with them: itself,
// its entries in the waiting room's tables, the allocator's share. Sixteen
// thousand connections hold that much even when each holds little else.
constexpr std::size_t kBookkeepingBytes = 512;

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
                       ByteLedger::Charge charge, Clock::time_point now)
    : stream_(std::move(stream)),
      peer_(std::move(peer)),
      id_(id),
      ticket_(std::move(ticket)),
      charge_(std::move(charge)),
      deadline_(now + kHeadDeadline),
      progress_(now) {
  // Reads and writes take what can be done at once.
  stream_.set_read_timeout(0);
  stream_.set_write_timeout(0);
  (void)stream_.set_nodelay(true);
  count();
}

void Connection::read_first_bytes(RequestHandler& handler, Clock::time_point now) {
  if (newcomer()) read_available(handler, now, kFirstBytes - received_);
}

void Connection::read_available(RequestHandler& handler, Clock::time_point now, std::size_t budget) {
  while (budget > 0) {
    const Stage before = stage_;
    switch (stage_) {
      case Stage::Head: read_head(handler, budget, now); break;
      case Stage::Body: read_body(budget, now); break;
      case Stage::Draining: read_leftover(budget, now); break;
      default: break;
    }
    if (stage_ == before) break;  // nothing more has come, or no more may be read now
  }
  count();
}

std::optional<std::size_t> Connection::read_some(std::span<char> into, std::size_t& budget, Clock::time_point now) {
  const auto got = stream_.read(bytes_of(into.first(std::min(into.size(), budget))));
  if (!got) {
    if (!nothing_now(got.error())) end();
    return std::nullopt;
  }
  budget -= *got;
  received_ += *got;
  if (*got > 0) progress_ = now;
  return *got;
}

bool Connection::make_room_for_head(std::size_t bytes) {
  if (received_ < kFirstBytes) return true;
  // The line being gathered may grow its memory beyond the bytes read: the
  // count is set right once they are taken.
  starved_ = !charge_.grow_to(charge_.bytes() + bytes);
  return !starved_;
}

void Connection::read_head(RequestHandler& handler, std::size_t& budget, Clock::time_point now) {
  std::array<char, kReadChunk> buffer;
  while (stage_ == Stage::Head && budget > 0) {
    if (!make_room_for_head(std::min(budget, buffer.size()))) return;
    const auto got = read_some(buffer, budget, now);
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
  request_.memory = this;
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
      // A body too long for any request is refused as such, whoever asks.
      answer(framing == Framing::TooLong ? bad_request_answer(kBodyTooLarge) : std::move(verdict.answer), now);
      if (verdict.after_answer) verdict.after_answer();
      return;
    case Verdict::Kind::Stop:
      // The stop needs no body: it is served now, whatever is still to come
      // or announced.
      unread_ = more;
      stage_ = Stage::Ready;
      return;
    case Verdict::Kind::Open:
    case Verdict::Kind::Paired: break;
  }
  switch (framing) {
    case Framing::Length: break;
    case Framing::TooLong: unread_ = true; return answer(bad_request_answer(kBodyTooLarge), now);
    case Framing::UnreadableLength: unread_ = true; return answer(unreadable_length_answer(), now);
    case Framing::TransferCoding: unread_ = true; return answer(transfer_coding_answer(), now);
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

void Connection::read_body(std::size_t& budget, Clock::time_point now) {
  std::string& body = request_.body;
  const auto total = static_cast<std::size_t>(body_length_);
  while (stage_ == Stage::Body && budget > 0) {
    if (body.size() == body.capacity() && !grow_body()) return;
    const std::size_t filled = body.size();
    const std::size_t room = std::min(body.capacity(), total) - filled;
    std::optional<std::size_t> got;
    body.resize_and_overwrite(filled + room, [&](char* data, std::size_t) {
      got = read_some({data + filled, room}, budget, now);
      return filled + got.value_or(0);
    });
    if (!got) return;
    if (*got == 0) {
      // The stream ended before the body.
      peer_closed_ = true;
      return answer(bad_request_answer(kBadRequest), now);
    }
    if (body.size() == total) stage_ = Stage::Ready;
  }
}

bool Connection::grow_body() {
  std::string& body = request_.body;
  const std::size_t total = static_cast<std::size_t>(body_length_);
  const std::size_t capacity = std::min(total, std::max(body.capacity() * 2, kFirstBodyStep));
  starved_ = !charge_.grow_to(held_besides_body() + capacity);
  if (starved_) return false;
  // Exactly what was counted: reserve() on a string may take twice what
  // it is asked for.
  std::string grown;
  grown.reserve(capacity);
  grown.append(body);
  body.swap(grown);
  count();
  return true;
}

void Connection::read_leftover(std::size_t& budget, Clock::time_point now) {
  std::array<char, kReadChunk> buffer;
  while (stage_ == Stage::Draining && budget > 0) {
    const auto got = read_some(buffer, budget, now);
    if (!got) return;
    dropped_ += *got;
    if (*got == 0 || dropped_ >= kDrainBytes) end();
  }
}

void Connection::send_answer_start() {
  const std::string_view rest = kAnswerStart.substr(started_);
  if (rest.empty()) return;
  const auto wrote = stream_.write(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  if (wrote) started_ += *wrote;
}

void Connection::answer(HttpAnswer answer, Clock::time_point now) {
  // The request is done with: its memory goes before the answer's comes,
  // what was reserved for it too.
  request_ = HttpRequest{};
  reserved_ = 0;
  out_head_ = answer_head(answer);
  out_body_.clear();
  out_file_.reset();
  piece_at_ = 0;
  body_size_ = head_only_ ? 0 : answer.body_size();
  if (body_size_ > 0 && body_size_ <= kJoinedWrite) {
    // A short file that cannot be read as it was is not answered at all.
    if (!answer.file) {
      out_head_ += answer.body;
    } else if (!join_file(*answer.file)) {
      end();
      count();
      return;
    }
    body_size_ = 0;
  } else if (body_size_ > 0) {
    if (answer.file) {
      out_file_ = std::move(answer.file);
    } else {
      out_body_ = std::move(answer.body);
    }
    (void)stream_.set_send_buffer(kLongAnswerSendBuffer);
  }
  written_ = started_;
  stage_ = Stage::Writing;
  deadline_ = transfer_deadline(now, out_head_.size() + body_size_);
  write_available(now);
}

bool Connection::join_file(const FileBody& file) {
  const std::size_t head = out_head_.size();
  const auto size = static_cast<std::size_t>(file.stamp.size);
  bool read = false;
  // The size given to the callback may be more than was asked for.
  out_head_.resize_and_overwrite(head + size, [&](char* data, std::size_t) {
    read = platform::read_piece(file.path, file.stamp, 0, {data + head, size}).has_value();
    return read ? head + size : head;
  });
  return read;
}

bool Connection::read_piece() {
  const std::uint64_t at = written_ - out_head_.size();
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, body_size_ - at));
  // Exactly what is counted, once for the whole answer.
  if (out_body_.capacity() < size) out_body_.reserve(size);
  bool read = false;
  out_body_.resize_and_overwrite(size, [&](char* data, std::size_t) {
    read = platform::read_piece(out_file_->path, out_file_->stamp, at, {data, size}).has_value();
    return read ? size : 0;
  });
  piece_at_ = at;
  return read;
}

std::string_view Connection::pending() const {
  if (written_ < out_head_.size()) return std::string_view(out_head_).substr(written_);
  return std::string_view(out_body_).substr(written_ - out_head_.size() - piece_at_);
}

std::size_t Connection::write_available(Clock::time_point now) {
  const std::size_t before = written_;
  std::size_t read = 0;  // of a file, in this call
  while (stage_ == Stage::Writing) {
    const std::string_view pending = this->pending();
    if (pending.empty()) {
      if (written_ == out_head_.size() + body_size_) {
        finish(now);
        return written_ - before;
      }
      // The next piece of the file. One call reads at most a turn's budget
      // of it: a peer that takes its answer as fast as it comes holds the
      // thread no longer than one that sends without end. A file that
      // cannot be read as it was ends the answer short.
      if (read >= kTurnBytes) break;
      if (!read_piece()) {
        end();
        break;
      }
      read += out_body_.size();
      continue;
    }
    const auto wrote =
        stream_.write(std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
    if (!wrote) {
      if (!nothing_now(wrote.error())) end();
      break;
    }
    if (*wrote == 0) {
      end();
      break;
    }
    written_ += *wrote;
    progress_ = now;
  }
  count();
  return written_ - before;
}

void Connection::finish(Clock::time_point now) {
  std::string().swap(out_head_);
  std::string().swap(out_body_);
  out_file_.reset();
  count();
  // A peer that sent nothing after its request is done with at once.
  if (peer_closed_ || !unread_) return end();
  (void)stream_.shutdown_write();
  stage_ = Stage::Draining;
  deadline_ = now + kDrainDeadline;
  std::size_t budget = kTurnBytes;
  read_leftover(budget, now);
}

std::size_t Connection::request_bytes() const {
  std::size_t bytes = request_.method.capacity() + request_.target.capacity() + request_.peer.capacity();
  for (const auto* field : {&request_.authorization, &request_.client, &request_.device, &request_.lang}) {
    if (*field) bytes += (*field)->capacity();
  }
  return bytes;
}

std::size_t Connection::held_besides_body() const {
  // Of a file, only the piece in hand.
  return sizeof(Connection) + kBookkeepingBytes + parser_.held_bytes() + request_bytes() + out_head_.capacity() +
         out_body_.capacity();
}

void Connection::count() { charge_.set(held_besides_body() + request_.body.capacity() + reserved_); }

bool Connection::reserve(std::size_t bytes) {
  if (!charge_.grow_to_if_room(charge_.bytes() + bytes)) return false;
  reserved_ += bytes;
  return true;
}

void Connection::expire(Clock::time_point now) {
  if (stage_ != Stage::Body) return end();
  // A body that stopped coming.
  unread_ = true;
  answer(bad_request_answer(kBadRequest), now);
}

}  // namespace vemro::http_server
