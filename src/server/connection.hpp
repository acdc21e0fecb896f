#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/tcp_stream.hpp"
#include "server/byte_ledger.hpp"
#include "server/http_answer.hpp"
#include "server/http_request.hpp"
#include "server/request_handler.hpp"
#include "server/request_head.hpp"

// One accepted connection from its first byte to its close: its request
// read as its bytes come, its head judged, its body read as the verdict
// allows, its answer written and the peer's leftover bytes read and
// dropped. Nothing here ever waits: every read and write takes what the
// socket has at once, so whichever thread holds the connection (the one
// that accepted it, the reader of the waiting connections, a request
// thread) never waits for the peer. Nor does one peer hold that thread
// for long: each turn reads at most a small budget of its bytes, however
// fast they come. The memory it holds is counted in the server's ledger,
// and so is what the hub reserves for its request while serving it.
namespace vemro::http_server {

using Clock = std::chrono::steady_clock;

// The largest body read from a request that is not paired: a larger one is
// read only once the pairing code was accepted.
inline constexpr std::uint64_t kBodyBeforePairing = 8 * 1024;
// What is read of a new connection before any connection is read further:
// its request line and a short head, the whole of an emergency stop's.
inline constexpr std::size_t kFirstBytes = 4 * 1024;
// What one turn reads of one connection, at most: the reader of the
// waiting connections then moves on, so that a peer that sends without end
// delays the others by no more than this.
inline constexpr std::size_t kTurnBytes = 64 * 1024;

// The number of connections alive, each counted from its accept to its
// close by the ticket it holds.
class ConnectionCount {
 public:
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { count_->fetch_add(1); }
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    ~Ticket() {
      if (count_) count_->fetch_sub(1);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  Ticket admit() { return Ticket(count_); }
  std::size_t alive() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

class Connection final : private RequestMemory {
 public:
  enum class Stage {
    Head,      // its head is still coming
    Body,      // its head was judged, its body is still coming
    Ready,     // its request is whole: to be served
    Writing,   // its answer is on its way
    Draining,  // its answer is sent; what the peer still sends is dropped
    Done,      // to be closed
  };

  Connection(platform::TcpStream stream, std::string peer, std::uint64_t id, ConnectionCount::Ticket ticket,
             ByteLedger::Charge charge, Clock::time_point now);

  // Reads what has come (Head, Body and Draining), at most `budget` bytes,
  // without waiting; the head is judged as soon as it is whole. Past its
  // first bytes, a head or a body that may not grow for want of room in
  // the ledger waits, unread.
  void read_available(RequestHandler& handler, Clock::time_point now, std::size_t budget = kTurnBytes);
  // Its first bytes, those not read yet.
  void read_first_bytes(RequestHandler& handler, Clock::time_point now);
  // Writes what the socket takes of the answer (Writing), without waiting;
  // the bytes it took.
  std::size_t write_available(Clock::time_point now);
  // The answer to a Ready request, written as far as the socket takes it.
  void answer(HttpAnswer answer, Clock::time_point now);
  // Past its deadline: a body that stopped coming is answered 400; any
  // other stage ends.
  void expire(Clock::time_point now);

  // For a Ready request that waits for a thread: sends how every answer
  // begins (once), so that a peer that has gone by the time it is served
  // has reset the connection (its system refuses bytes for a closed
  // socket), and `gone` tells. A peer that only shut down its sending side
  // reads them as the start of its answer.
  void send_answer_start();
  // Its socket, taken out to be closed elsewhere: the connection, once
  // destroyed, no longer counts, neither its bytes nor itself.
  platform::TcpStream take_stream() { return std::move(stream_); }
  // Whether the peer is known to have gone: its request need not be served.
  bool gone() const { return stream_.is_gone(); }

  Stage stage() const { return stage_; }
  Clock::time_point deadline() const { return deadline_; }
  // When a byte last came from the peer or was taken by it (at first, the
  // connection's start).
  Clock::time_point progress() const { return progress_; }
  // The memory it holds, as counted: the head being read, the body's
  // allocation, the answer not yet written.
  std::size_t held_bytes() const { return charge_.bytes(); }
  // Stops counting, in number and in bytes, as it is about to be closed and
  // freed: what was counted must not be made room for a second time.
  void end_count() {
    charge_.set(0);
    [[maybe_unused]] const ConnectionCount::Ticket ended = std::move(ticket_);
  }
  // The bytes that came from the peer so far.
  std::size_t received() const { return received_; }
  // Whether a byte came from the peer.
  bool heard() const { return received_ > 0; }
  // Whether its first bytes are still to be read: such a connection is
  // read before any other is read further.
  bool newcomer() const { return stage_ == Stage::Head && received_ < kFirstBytes; }
  // Whether its body waits for room in the ledger.
  bool starved() const { return starved_; }

  // For a Ready connection. Its memory is this connection's: what the hub
  // reserves through it is counted here until the request is answered.
  HttpRequest& request() { return request_; }
  Verdict::Kind kind() const { return kind_; }
  // What it may wait for once served, as the handler said of the whole
  // request.
  Waits waits() const { return waits_; }
  void set_waits(Waits waits) { waits_ = waits; }

  std::uint64_t id() const { return id_; }
  const std::string& peer() const { return peer_; }
  const platform::TcpStream& stream() const { return stream_; }

 private:
  // The bytes one read took (0 at the end of the stream), at most what is
  // left of the turn's budget; none when nothing has come, or when the
  // stream failed and the connection ends.
  std::optional<std::size_t> read_some(std::span<char> into, std::size_t& budget, Clock::time_point now);
  void read_head(RequestHandler& handler, std::size_t& budget, Clock::time_point now);
  // Counts the next bytes of a head before they are read, past its first
  // bytes; false when the ledger has no room for them.
  bool make_room_for_head(std::size_t bytes);
  void read_body(std::size_t& budget, Clock::time_point now);
  void read_leftover(std::size_t& budget, Clock::time_point now);
  // Makes room for more of the body, counted first; false when the ledger
  // has none.
  bool grow_body();
  // Counts what the connection holds now.
  void count();
  std::size_t held_besides_body() const;
  // What the request keeps once its head is read: method, target and the
  // fields the hub reads, some of which may be long.
  std::size_t request_bytes() const;
  bool reserve(std::size_t bytes) override;
  // A short file read whole after the head; false when it could not be
  // read as it was.
  bool join_file(const FileBody& file);
  // The next piece of the file after what was written; false when it could
  // not be read as it was.
  bool read_piece();
  // What is still to write of the head, or of the body in hand.
  std::string_view pending() const;
  void take_head(RequestHandler& handler, std::string rest, Clock::time_point now);
  // What the request becomes once its head is judged.
  void start_body(std::string rest, Clock::time_point now);
  // The answer is sent: the connection ends, or first drops what the peer
  // still sends, so that closing does not reset the connection and lose
  // the answer on its way.
  void finish(Clock::time_point now);
  void end() { stage_ = Stage::Done; }

  platform::TcpStream stream_;
  std::string peer_;
  std::uint64_t id_;
  ConnectionCount::Ticket ticket_;
  ByteLedger::Charge charge_;
  Stage stage_ = Stage::Head;
  Clock::time_point deadline_;
  Clock::time_point progress_;

  HeadParser parser_;
  HttpRequest request_;
  Verdict::Kind kind_ = Verdict::Kind::Open;
  Waits waits_ = Waits::Nothing;
  bool head_only_ = false;
  std::uint64_t body_length_ = 0;
  // Whether the peer may have sent bytes that were not read: a body not
  // read, or bytes after the request.
  bool unread_ = false;
  bool peer_closed_ = false;  // its end of the stream was read
  bool starved_ = false;
  std::size_t received_ = 0;  // bytes read from the peer
  std::size_t reserved_ = 0;  // for the request being served

  std::string out_head_;
  // A long body: the answer's own, whole, or the piece in hand of its file,
  // the body's bytes from piece_at_.
  std::string out_body_;
  std::optional<FileBody> out_file_;
  std::uint64_t body_size_ = 0;  // sent after out_head_
  std::uint64_t piece_at_ = 0;
  std::size_t written_ = 0;  // of out_head_ then the body
  std::size_t started_ = 0;  // of kAnswerStart, sent before the answer was made

  std::size_t dropped_ = 0;  // while draining
};

}  // namespace vemro::http_server
