#include "platform/serial_speed.hpp"

// The kernel's own termios record: the C library's <termios.h> cannot ask
// for a rate outside its fixed table (250000 baud for Marlin boards), and
// the two headers cannot meet in one file.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace vemro::platform::os {

IoResult<void> set_serial_speed(int fd, std::uint32_t baud) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) < 0) return std::unexpected(io_error_from_errno(errno));
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &settings) < 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

}  // namespace vemro::platform::os
