/*
 * Keeps the number of rooms taken in one atomic count, which each Room lowers once, however often
 * it was moved.
 */
#include "server/thread_rooms.hpp"

#include <utility>

namespace vemro::http_server {

ThreadRooms::Room::Room(Room&& other) noexcept : rooms_(std::exchange(other.rooms_, nullptr)) {}

ThreadRooms::Room& ThreadRooms::Room::operator=(Room&& other) noexcept {
  if (this != &other) {
    give_back();
    rooms_ = std::exchange(other.rooms_, nullptr);
  }
  return *this;
}

ThreadRooms::Room::~Room() { give_back(); }

void ThreadRooms::Room::give_back() {
  if (rooms_ != nullptr) std::exchange(rooms_, nullptr)->taken_.fetch_sub(1);
}

std::optional<ThreadRooms::Room> ThreadRooms::take() {
  unsigned taken = taken_.load();
  do {
    if (taken >= count_) return std::nullopt;
  } while (!taken_.compare_exchange_weak(taken, taken + 1));
  return Room(*this);
}

}  // namespace vemro::http_server
