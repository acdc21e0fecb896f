#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "protocol/machine_command.hpp"

// One-shot confirmations as clients see them: a number per question asked,
// tied to the driver's token. Each link keeps its own ring (numbers start at
// 1 on every link); the hub keeps which device asked for which number.
namespace vemro::vue {

// One number given to a client, with what it stands for.
struct PendingConfirmation {
  std::uint64_t number = 0;
  std::string prompt;  // the question, as the driver worded it
  std::uint64_t token = 0;
  ConfirmAction action{};
  bool operator==(const PendingConfirmation&) const = default;
};

// What a taken number hands to the driver, which checks it again.
struct TakenConfirmation {
  std::uint64_t token = 0;
  ConfirmAction action{};
  bool operator==(const TakenConfirmation&) const = default;
};

// The numbers of one link that wait to be used: the newest 16, in the order
// asked. The caller holds the link's confirmations mutex.
class PendingConfirmations {
 public:
  static constexpr std::size_t kCapacity = 16;

  // Gives the next number to the driver's prompt and token, dropping the
  // oldest beyond 16; answers {"action": name, "id": number, "message":
  // prompt}.
  nlohmann::json ask(std::string prompt, std::uint64_t token, ConfirmAction action);

  // Uses the number up. Unknown (never asked, taken, forgotten or pushed
  // out): "confirmation missing, expired or already used: ask for it again",
  // and nothing changes.
  std::expected<TakenConfirmation, std::string> take(std::uint64_t number);

  // The number's entry, none when unknown; changes nothing.
  std::optional<PendingConfirmation> find(std::uint64_t number) const;

  // Puts back an entry taken for a command that the machine refused
  // before it took the number, in its place among the newest 16 (none
  // when 16 newer ones are waiting).
  void give_back(PendingConfirmation entry);

  // Drops the number; an unknown one is no error.
  void remove(std::uint64_t number);

  const std::deque<PendingConfirmation>& entries() const { return entries_; }

 private:
  std::deque<PendingConfirmation> entries_;
  std::uint64_t counter_ = 0;  // the last number given
};

// "confirmation missing, expired or already used: ask for it again", in the
// language of the moment.
std::string confirmation_missing_text();

// Which device asked for which number, as the hub remembers it: the newest
// 64 asks, for the link in the hub's slot. Numbers restart at 1 on every
// link, so the hub calls link_changed() whenever that link is replaced or
// dropped; otherwise a device could present a number of the new link that
// another device asked for. The caller holds the hub's service mutex.
class ConfirmationOwners {
 public:
  static constexpr std::size_t kCapacity = 64;

  struct Owner {
    std::uint64_t number = 0;
    std::string device_id;
    bool operator==(const Owner&) const = default;
  };

  void record(std::uint64_t number, std::string device_id);
  // True when the newest ask of this number came from this device; a
  // number nobody asked for, or that was pushed out, belongs to no one.
  bool belongs_to(std::uint64_t number, std::string_view device_id) const;
  // Forgets every ask of a number that was used.
  void remove(std::uint64_t number);
  // The link in the hub's slot was replaced or dropped: no number belongs
  // to anyone any more.
  void link_changed() { owners_.clear(); }

  const std::deque<Owner>& owners() const { return owners_; }

 private:
  std::deque<Owner> owners_;  // oldest first
};

}  // namespace vemro::vue
