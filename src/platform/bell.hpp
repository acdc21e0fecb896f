#pragma once

namespace vemro::platform {

// Rings that wake waiting threads one at a time: each ring wakes one of the
// threads that wait on the bell (in a ListenerTurn), and each ring is heard
// once. Where a WakeSignal, raised, ends every wait, a bell hands out work
// to whichever thread is free for it.
class Bell {
 public:
  Bell();
  ~Bell();
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void ring();
  // Hears one ring, if one is still unheard.
  bool hear() const;

 private:
  friend class ListenerTurn;
  int fd_ = -1;
};

}  // namespace vemro::platform
