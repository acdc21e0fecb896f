/*
 * Keeps two bounded queues: questions awaiting an answer, and which device asked each number. A
 * question enters through ask, leaves through take or remove, and may return through give_back.
 * Because counter_ only grows, the pending entries stay sorted by number, which give_back's binary
 * search needs. Nothing here locks.
 */
#include "protocol/confirmations.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "i18n/text.hpp"
#include "machine/confirm.hpp"

namespace vemro::vue {

nlohmann::json PendingConfirmations::ask(std::string prompt, std::uint64_t token, ConfirmAction action) {
  ++counter_;
  // Copies the prompt into the answer first, as the next statement moves it away.
  nlohmann::json answer = {{"action", json_name(action)}, {"id", counter_}, {"message", prompt}};
  entries_.push_back({counter_, std::move(prompt), token, action});
  while (entries_.size() > kCapacity) entries_.pop_front();
  return answer;
}

std::expected<TakenConfirmation, std::string> PendingConfirmations::take(std::uint64_t number) {
  const auto at = std::ranges::find(entries_, number, &PendingConfirmation::number);
  if (at == entries_.end()) return std::unexpected(confirmation_missing_text());
  // Copied out before the erase, which invalidates the iterator.
  const TakenConfirmation taken{at->token, at->action};
  entries_.erase(at);
  return taken;
}

std::optional<PendingConfirmation> PendingConfirmations::find(std::uint64_t number) const {
  const auto at = std::ranges::find(entries_, number, &PendingConfirmation::number);
  if (at == entries_.end()) return std::nullopt;
  return *at;
}

void PendingConfirmations::give_back(PendingConfirmation entry) {
  // A number still pending is left as it is, so no number appears twice.
  if (find(entry.number)) return;
  // With 3, 5 and 6 pending, 4 goes in before 5. Behind 16 newer entries it lands in front and the
  // trim drops it at once.
  const auto at = std::ranges::upper_bound(entries_, entry.number, {}, &PendingConfirmation::number);
  entries_.insert(at, std::move(entry));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

void PendingConfirmations::remove(std::uint64_t number) {
  std::erase_if(entries_, [&](const PendingConfirmation& e) { return e.number == number; });
}

std::string confirmation_missing_text() {
  return i18n::text_string("confirmation absente, expirée ou déjà utilisée : redemandez-la",
                           "confirmation missing, expired or already used: ask for it again");
}

void ConfirmationOwners::record(std::uint64_t number, std::string device_id) {
  owners_.push_back({number, std::move(device_id)});
  while (owners_.size() > kCapacity) owners_.pop_front();
}

bool ConfirmationOwners::belongs_to(std::uint64_t number, std::string_view device_id) const {
  // Searches from the back: if A then B recorded number 1, only B matches.
  const auto newest = std::ranges::find(owners_.rbegin(), owners_.rend(), number, &Owner::number);
  return newest != owners_.rend() && newest->device_id == device_id;
}

void ConfirmationOwners::remove(std::uint64_t number) {
  std::erase_if(owners_, [&](const Owner& o) { return o.number == number; });
}

}  // namespace vemro::vue
