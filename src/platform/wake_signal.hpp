#pragma once

namespace vemro::platform {

// A flag that one thread raises to wake another out of a wait on its
// sockets (MulticastSocket::wait_readable, TcpListener::accept).
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Stays raised: every later wait returns at once.
  void raise();

 private:
  friend class MulticastSocket;
  friend class ListenerTurn;
  int fd_ = -1;
};

}  // namespace vemro::platform
