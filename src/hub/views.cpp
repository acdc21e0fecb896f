#include "hub/views.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace vemro::hub {

namespace {

struct LogKey {
  Views::Log log;
  std::string_view key;
};

// The three logs, in the order they are walked.
constexpr std::array<LogKey, 3> kLogs = {{
    {Views::Log::Console, "console"},
    {Views::Log::Events, "events"},
    {Views::Log::Incidents, "incidents"},
}};

// The object as stored: an object whatever was handed in, its three logs
// empty arrays.
nlohmann::json with_empty_logs(nlohmann::json machine) {
  if (!machine.is_object()) machine = nlohmann::json::object();
  for (const auto& log : kLogs) machine[log.key] = nlohmann::json::array();
  return machine;
}

// What an entry holds, near enough: its texts and keys, and a little for
// each value.
std::size_t size_of(const nlohmann::json& value) {
  constexpr std::size_t kPerValue = 8;
  switch (value.type()) {
    case nlohmann::json::value_t::string: return kPerValue + value.get_ref<const std::string&>().size();
    case nlohmann::json::value_t::array: {
      std::size_t bytes = kPerValue;
      for (const auto& item : value) bytes += size_of(item);
      return bytes;
    }
    case nlohmann::json::value_t::object: {
      std::size_t bytes = kPerValue;
      for (const auto& [key, item] : value.items()) bytes += key.size() + size_of(item);
      return bytes;
    }
    default: return kPerValue;
  }
}

}  // namespace

void Views::push(Log log, nlohmann::json value) {
  const std::size_t bytes = size_of(value);
  entries_.push_back(Entry{++counter_, log, std::move(value), bytes});
  bytes_ += bytes;
}

void Views::trim() {
  // The newest entry stays, whatever its size.
  while (entries_.size() > 1 && (entries_.size() > kCapacity || bytes_ > kCapacityBytes)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
}

std::vector<nlohmann::json> Views::append(nlohmann::json machine) {
  std::vector<nlohmann::json> new_events;
  if (machine.is_object()) {
    for (const auto& log : kLogs) {
      const auto found = machine.find(log.key);
      if (found == machine.end() || !found->is_array()) continue;
      for (auto& value : *found) {
        if (log.log == Log::Events) new_events.push_back(value);
        push(log.log, std::move(value));
      }
    }
  }
  trim();
  machine_ = with_empty_logs(std::move(machine));
  return new_events;
}

void Views::add_event(nlohmann::json event) {
  push(Log::Events, std::move(event));
  trim();
}

void Views::reset(nlohmann::json machine) { machine_ = with_empty_logs(std::move(machine)); }

nlohmann::json Views::since_json(std::uint64_t since) const {
  nlohmann::json answer = machine_.is_object() ? machine_ : nlohmann::json::object();
  std::array<nlohmann::json, kLogs.size()> logs;
  for (auto& log : logs) log = nlohmann::json::array();
  // Entries are in number order: the first one past `since` starts the run.
  auto entry = entries_.begin();
  if (!entries_.empty() && entries_.front().seq <= since) {
    const std::uint64_t skip = std::min<std::uint64_t>(since - entries_.front().seq + 1, entries_.size());
    entry += static_cast<std::ptrdiff_t>(skip);
  }
  for (; entry != entries_.end(); ++entry) logs[static_cast<std::size_t>(entry->log)].push_back(entry->value);
  for (std::size_t i = 0; i < kLogs.size(); ++i) answer[kLogs[i].key] = std::move(logs[i]);
  answer["seq"] = counter_;
  return answer;
}

}  // namespace vemro::hub
