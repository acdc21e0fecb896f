#pragma once

#include <expected>
#include <string>

// Failures of input and output: a kind that callers branch on, and a text
// for people. Layers above may reword the text but keep the kind.
namespace vemro::platform {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  // The peer is gone: reset, aborted, or the socket was shut down under us.
  ConnectionAborted,
  WouldBlock,
  TimedOut,
  Interrupted,
  InvalidData,
  InvalidInput,
  // The stream ended before the bytes that had to come.
  UnexpectedEof,
  // A write accepted no byte.
  WriteZero,
  // The disk, or this user's quota on it, has no room left.
  StorageFull,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The error for an errno value, with the system's description as its text.
IoError io_error_from_errno(int error_number);

// The kind that an errno value falls under.
IoKind io_kind_from_errno(int error_number);

}  // namespace vemro::platform
