#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <vector>

// What clients poll without a push channel: the latest machine object and
// the recent entries of its three logs, "console", "events" and
// "incidents", every entry numbered by one counter that the three share.
// The numbering only grows, for the life of the process, across link
// changes: a client that polls with the last number it saw never sees an
// entry twice or misses one that is still held.
namespace vemro::hub {

class Views {
 public:
  // Entries of the three logs together, and the bytes of their texts; the
  // oldest go first when either is passed. The byte bound holds a view's
  // answer to a few MiB whatever a board sends in its messages.
  static constexpr std::size_t kCapacity = 4000;
  static constexpr std::size_t kCapacityBytes = 8 * 1024 * 1024;

  enum class Log : std::uint8_t { Console, Events, Incidents };

  // Moves the machine object's console, events and incidents entries into
  // the logs (each array left empty in the object, a missing or mistyped
  // one made an empty array), stores the object and gives the new events,
  // oldest first.
  std::vector<nlohmann::json> append(nlohmann::json machine);

  // Adds an event of the hub's own (not the machine's) to the events log.
  void add_event(nlohmann::json event);

  // Stores the machine object with its three logs emptied; the entries and
  // the numbering go on as they were.
  void reset(nlohmann::json machine);

  // A copy of the stored machine object (an empty object before anything
  // was stored) whose three logs hold the entries numbered above `since`,
  // and "seq", the last number given.
  nlohmann::json since_json(std::uint64_t since) const;

  // The stored machine object; null before anything was stored.
  const nlohmann::json& machine() const { return machine_; }
  std::uint64_t counter() const { return counter_; }

 private:
  struct Entry {
    std::uint64_t seq = 0;
    Log log = Log::Console;
    nlohmann::json value;
    std::size_t bytes = 0;
  };

  void push(Log log, nlohmann::json value);
  void trim();

  std::deque<Entry> entries_;  // oldest first
  std::size_t bytes_ = 0;      // of the entries held
  nlohmann::json machine_;
  std::uint64_t counter_ = 0;
};

}  // namespace vemro::hub
