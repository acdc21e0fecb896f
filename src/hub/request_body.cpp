/*
 * Bounds the memory spent on reading a JSON body and turns failures into HTTP answers.
 * read_json_body parses with the budget in force; as the count grows, grant reserves more from the
 * request's memory. The refusal recorded in the budget then selects the wording of the 413, and
 * other parse errors become a 400.
 */
#include "hub/request_body.hpp"

#include <algorithm>

#include "hub/api_answer.hpp"
#include "i18n/text.hpp"

namespace vemro::service {

// The limit is fixed from the body's size at construction, so build the budget before the body is
// consumed: 3 MiB allows 6 MiB, while 100 KiB gets the 1 MiB minimum.
BodyBudget::BodyBudget(const http_server::HttpRequest& request)
    : json::Budget(std::max(kMultiple * request.body.size(), kSmallest)), memory_(request.memory) {}

namespace {

constexpr std::size_t kGrantStep = std::size_t{64} << 10;

}  // namespace

std::size_t BodyBudget::grant(std::size_t total) {
  // Rounds up to whole steps, capped at the limit: a total of 70,000 bytes asks for 131,072.
  const std::size_t wanted = std::min(limit(), (total + kGrantStep - 1) / kGrantStep * kGrantStep);
  // Only the increase is reserved, and the unsigned subtraction relies on totals that never drop
  // to a lower step. A failed reservation returns 0 and leaves reserved_ as it was.
  if (memory_ != nullptr && !memory_->reserve(wanted - reserved_)) return 0;
  reserved_ = wanted;
  return wanted;
}

std::expected<nlohmann::json, http_server::HttpAnswer> read_json_body(std::string& body, json::Members members,
                                                                      BodyBudget& budget) {
  const json::Budget::Use in_force(budget);
  auto value = json::parse_members(body, members);
  if (value) return std::move(*value);
  if (value.error().kind == json::ErrorKind::too_large) return std::unexpected(too_heavy_answer(budget));
  return std::unexpected(unreadable_json_answer(value.error()));
}

http_server::HttpAnswer too_heavy_answer(const json::Budget& budget) {
  if (budget.refusal() == json::Budget::Refusal::grant) {
    return error_response(413, i18n::text("Vemro Link n'a pas la mémoire pour lire cette requête maintenant : "
                                          "réessayez dans un moment",
                                          "Vemro Link has no memory to read this request now: try again in a moment"));
  }
  return error_response(413, i18n::text("requête trop lourde pour Vemro Link : la lire prendrait plus de deux fois "
                                        "sa taille en mémoire (1 Mo pour une petite requête)",
                                        "request too heavy for Vemro Link: reading it would take more than twice "
                                        "its size in memory (1 MB for a small request)"));
}

std::optional<http_server::HttpAnswer> refused_for_budget(const json::Budget* budget) {
  // None also when the reading failed for another reason, so the caller can fall back to its own
  // error, as put_profile does.
  if (budget == nullptr || budget->refusal() == json::Budget::Refusal::none) return std::nullopt;
  return too_heavy_answer(*budget);
}

http_server::HttpAnswer unreadable_json_answer(const json::Error& error) {
  return error_response(400, i18n::format("JSON illisible : {}", "unreadable JSON: {}", error.text()));
}

}  // namespace vemro::service
