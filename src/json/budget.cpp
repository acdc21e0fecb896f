/*
 * Keeps the budget in force in a thread-local pointer that each Use saves and restores, so nested
 * ones must end in reverse order. charge counts against it.
 */
#include "json/budget.hpp"

namespace vemro::json {

namespace {

thread_local Budget* t_in_force = nullptr;

}  // namespace

Budget::Use::Use(Budget* budget) : previous_(t_in_force) { t_in_force = budget; }

Budget::Use::~Use() { t_in_force = previous_; }

Budget* Budget::in_force() { return t_in_force; }

std::size_t Budget::grant(std::size_t) { return limit_; }

bool Budget::take_beyond_grant(std::size_t bytes) {
  // Compared by subtraction: adding a huge `bytes` to the count first could overflow and pass.
  if (bytes > limit_ - taken_) {
    refusal_ = Refusal::limit;
    return false;
  }
  const std::size_t granted = grant(taken_ + bytes);
  if (granted < taken_ + bytes) {
    refusal_ = Refusal::grant;
    return false;
  }
  granted_ = granted;
  taken_ += bytes;
  return true;
}

Result<void> charge(std::size_t bytes) {
  Budget* budget = t_in_force;
  if (budget == nullptr || budget->take(bytes)) return {};
  return std::unexpected(too_large(budget->limit()));
}

}  // namespace vemro::json
