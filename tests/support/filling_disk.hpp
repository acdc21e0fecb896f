#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/file_ops.hpp"

namespace vemro::testing {

// The appends of a disk that fills: a write takes what room is left, a
// write with no room left fails with "No space left on device", as a full
// file system does. Cutting the file back may be made to fail as well.
// The test's thread may give or take room while a session writes.
class FillingDisk final : public platform::AppendSteps {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  std::atomic<std::size_t> room = kUnbounded;  // the bytes that still fit
  std::atomic<bool> cut_fails = false;

  platform::IoResult<std::size_t> write(int fd, std::string_view bytes) override {
    const std::size_t left = room.load();
    if (left == 0) return std::unexpected(platform::io_error_from_errno(ENOSPC));
    auto went = AppendSteps::write(fd, bytes.substr(0, left < bytes.size() ? left : bytes.size()));
    if (went && left != kUnbounded) room -= *went;
    return went;
  }

  platform::IoResult<void> truncate(int fd, std::uint64_t size) override {
    if (cut_fails) return std::unexpected(platform::io_error_from_errno(EIO));
    return AppendSteps::truncate(fd, size);
  }
};

}  // namespace vemro::testing
