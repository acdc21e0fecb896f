#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "json/budget.hpp"
#include "json/value.hpp"
#include "server/http_answer.hpp"
#include "server/http_request.hpp"

// A request's JSON body read within a bound. What reading it builds (its
// tree, and the records read from the tree) costs at most twice the body's
// bytes, or 1 MiB for a smaller body, and is counted against the server's
// bound on the memory of its connections while the request is served: a
// body whose reading would pass either is refused with 413, never read on.
// A body that is not JSON is refused with 400 and the reader's reason.
namespace vemro::service {

class BodyBudget final : public json::Budget {
 public:
  static constexpr std::size_t kMultiple = 2;
  static constexpr std::size_t kSmallest = std::size_t{1} << 20;

  explicit BodyBudget(const http_server::HttpRequest& request);

 protected:
  // Reserves what is counted from the request's memory, 64 KiB at a time.
  std::size_t grant(std::size_t total) override;

 private:
  http_server::RequestMemory* memory_;
  std::size_t reserved_ = 0;
};

// The members of the body that a reader uses (json::parse_members), read
// with the budget in force: the value, or the answer that refuses the body.
std::expected<nlohmann::json, http_server::HttpAnswer> read_json_body(std::string& body, json::Members members,
                                                                      BodyBudget& budget);

// 413 for a reading that passed its budget: the body is too heavy, or the
// hub has no room for it now.
http_server::HttpAnswer too_heavy_answer(const json::Budget& budget);
// The same, when a reading under `budget` (none: not bounded) was refused
// for it; none otherwise.
std::optional<http_server::HttpAnswer> refused_for_budget(const json::Budget* budget);

// 400 for a body that is not JSON, with the reader's reason.
http_server::HttpAnswer unreadable_json_answer(const json::Error& error);

}  // namespace vemro::service
