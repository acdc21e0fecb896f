#pragma once

#include <functional>

#include "server/http_answer.hpp"
#include "server/http_request.hpp"

// The one interface between the server and what it serves. The server
// reads requests; the handler judges each from its head (the body may not
// have come yet), says what a whole one may wait for once served, and
// later answers it whole.
namespace vemro::http_server {

// What the handler makes of a request once its head is read.
struct Verdict {
  enum class Kind {
    // Answered from the head alone (a refusal, a preflight): the body is
    // never read.
    Answer,
    // Served without the pairing code: the body is read only when small.
    Open,
    // From a paired client: the body is read whole, up to the limit.
    Paired,
    // A paired emergency stop: served at once, before every other request
    // and without waiting for a body.
    Stop,
  };
  Kind kind = Kind::Open;
  HttpAnswer answer;  // for Answer
  // For Answer: what to do once the answer's first bytes are written, that
  // the answer must not wait for, nor show by its time.
  std::move_only_function<void()> after_answer = nullptr;
};

// What a whole request may wait for while it is served: the server serves
// those that may wait for the machine on a few of its threads at once,
// whatever their addresses, and keeps the others for what is answered at
// once.
enum class Waits {
  // Nothing slow: answered at once.
  Nothing,
  // The machine: room in its controller's buffer, an answer, a dwell.
  Machine,
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // Called on the server's reading threads, once per request, as soon as
  // its head is whole: it must not wait for anything slow (no machine).
  virtual Verdict judge(const HttpRequest& request) = 0;

  // Called once a request is whole, its body read as its verdict says,
  // with that verdict (Open or Paired: a stop is served apart), on the
  // thread that read it, before
  // it takes a request thread or waits for one: it must be quick (no
  // machine, no lock that a request thread holds while it serves, no large
  // body read through).
  virtual Waits waits_for(const HttpRequest& request, Verdict::Kind kind) = 0;

  // Called on a request thread with the request, its body read as its
  // verdict says, and that verdict (never Answer).
  virtual HttpAnswer serve(HttpRequest& request, Verdict::Kind kind) = 0;
};

}  // namespace vemro::http_server
