/*
 * Turns an errno value into an IoError: a switch folds related codes into one kind for callers to
 * branch on, and the system's own wording goes beside it.
 */
#include "platform/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace vemro::platform {

IoKind io_kind_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENXIO:
    case ENODEV: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN: return IoKind::ConnectionAborted;
#if EAGAIN != EWOULDBLOCK
    // Where both names share one value, a second case label for it would not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
    case EINPROGRESS: return IoKind::WouldBlock;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    // A code without a case, such as EIO, is told apart only by its text.
    default: return IoKind::Other;
  }
}

IoError io_error_from_errno(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return IoError{io_kind_from_errno(error_number), std::string(text)};
}

}  // namespace vemro::platform
