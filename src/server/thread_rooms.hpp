#pragma once

#include <atomic>
#include <optional>

// A fixed number of rooms for the server's threads: the request threads,
// the threads kept for the emergency stop. Threads of their own take rooms
// at the same moment (the accept thread, the reader of the waiting
// connections, the request threads), so a room is taken in one atomic step:
// a test of the count followed by an increment would let two takers pass
// the test together and one of them take a room that is not there.
namespace vemro::http_server {

class ThreadRooms {
 public:
  // One room, given back when it is destroyed.
  class Room {
   public:
    Room(Room&& other) noexcept;
    Room& operator=(Room&& other) noexcept;
    ~Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

   private:
    friend class ThreadRooms;
    explicit Room(ThreadRooms& rooms) : rooms_(&rooms) {}
    void give_back();

    ThreadRooms* rooms_;  // null once given back or moved from
  };

  explicit ThreadRooms(unsigned count) : count_(count) {}
  ThreadRooms(const ThreadRooms&) = delete;
  ThreadRooms& operator=(const ThreadRooms&) = delete;

  // A room; none while every room is taken. Every room must be destroyed
  // before this record.
  std::optional<Room> take();
  unsigned taken() const { return taken_.load(); }

 private:
  const unsigned count_;
  std::atomic<unsigned> taken_{0};
};

}  // namespace vemro::http_server
