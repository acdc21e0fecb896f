#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <thread>
#include <type_traits>
#include <utility>

#include "link/client_operations.hpp"
#include "link/link.hpp"
#include "machine/command_error.hpp"
#include "machine/machine.hpp"
#include "machine/machine_options.hpp"

// How the link's operations run their steps on the session thread: the
// step's driver refusal becomes LinkError::Refused; Link::call publishes
// what the step produced before it answers.
namespace vemro::link::operation {

template <class T>
std::expected<T, LinkError> from_driver(std::expected<T, machine::CommandError> result) {
  if (!result) return std::unexpected(LinkError::refused(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs `step` (Session& → std::expected<T, machine::CommandError>); see
// Answered for when a step that queues lines answers.
template <class T, class Step>
std::expected<T, LinkError> driver_step(Link& link, Step step, Answered answered = Answered::OnceQueued) {
  return link.call<T>([step = std::move(step)](Session& session) mutable { return from_driver<T>(step(session)); },
                      answered);
}

// Runs `query` (Session& → T), which never refuses.
template <class T, class Query>
std::expected<T, LinkError> query(Link& link, Query query) {
  return link.call<T>(
      [query = std::move(query)](Session& session) mutable -> std::expected<T, LinkError> { return query(session); });
}

// How long a check waits for the controller to report work offsets that a
// line sent just before changed: the next status report brings them,
// within a few tenths of a second.
inline constexpr std::chrono::milliseconds kOffsetsReadBack{2000};
inline constexpr std::chrono::milliseconds kOffsetsPoll{10};

// Work whose cost grows with a job or a zone, done on the calling thread
// (see Session) for a step that the session carries out later: `copy`
// (Session& → B, a short query) takes what `work` (B& → C) reads, and
// `work` runs here. The STOP count is read before the copy.
//
// The step refuses the work once what it read has changed. A basis copied
// after a zero went but before the controller reported the new offsets
// (`unsettled`, const B& → bool) changes when the report comes, and the
// step would refuse a check made on it though nobody else touched the
// machine: the copy is taken again until the offsets are read back, for
// kOffsetsReadBack at most and never past a STOP. Offsets still unread
// then (the line that changes them waits behind a long dwell, another
// device zeroes again and again) are the step's to refuse, as the basis
// says so. A STOP that ends the wait cancels the step before its check,
// which would only delay the answer.
template <class C, class B, class Copy, class Work, class Unsettled>
std::expected<CheckedAhead<C>, LinkError> check_ahead(Link& link, Copy copy, Work work, Unsettled unsettled) {
  const std::uint64_t stops = link.stops_requested();
  auto basis = query<B>(link, copy);
  const auto until = std::chrono::steady_clock::now() + kOffsetsReadBack;
  while (basis && unsettled(*basis) && link.stops_requested() == stops && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kOffsetsPoll);
    basis = query<B>(link, copy);
  }
  if (!basis) return std::unexpected(std::move(basis.error()));
  if (unsettled(*basis) && link.stops_requested() != stops) return std::unexpected(LinkError::of(LinkError::Cancelled));
  return CheckedAhead<C>{stops, work(*basis)};
}

// The same, for work whose basis holds no offsets to wait for.
template <class C, class B, class Copy, class Work>
std::expected<CheckedAhead<C>, LinkError> check_ahead(Link& link, Copy copy, Work work) {
  return check_ahead<C, B>(link, std::move(copy), std::move(work), [](const B&) { return false; });
}

// Hands a check made ahead to `step` (Session&, C&& → std::expected<T,
// machine::CommandError>), which must refuse it when what it read no
// longer holds. The step counts as made when the check began: a STOP that
// came since cancels it, unrun.
template <class T, class C, class Step>
std::expected<T, LinkError> hand_over(Link& link, std::expected<CheckedAhead<C>, LinkError> checked, Step step) {
  if (!checked) return std::unexpected(std::move(checked.error()));
  return link
      .submit<T>([step = std::move(step), check = std::move(checked->check)](
                     Session& session) mutable { return from_driver<T>(step(session, std::move(check))); },
                 Answered::OnceQueued, checked->stops)
      .wait();
}

// The same work, whose result is the answer: cancelled, as a call queued
// before it would be, when a STOP came while it ran.
template <class T, class B, class Copy, class Work>
std::expected<T, LinkError> on_a_copy(Link& link, Copy copy, Work work) {
  auto checked = check_ahead<T, B>(link, std::move(copy), std::move(work));
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (link.stops_requested() != checked->stops) return std::unexpected(LinkError::of(LinkError::Cancelled));
  return std::move(checked->check);
}

// Runs `step` (Session& → void), which never refuses.
template <class Step>
std::expected<void, LinkError> plain_step(Link& link, Step step, Answered answered = Answered::OnceQueued) {
  return link.call<void>(
      [step = std::move(step)](Session& session) mutable -> std::expected<void, LinkError> {
        step(session);
        return {};
      },
      answered);
}

// Hands the driver a changed copy of its options.
template <class Change>
void change_options(machine::Machine& machine, Change change) {
  machine::MachineOptions options = machine.options();
  change(options);
  machine.set_options(std::move(options));
}

}  // namespace vemro::link::operation
