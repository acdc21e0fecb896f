#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_ops.hpp"

// The front-end files that the hub serves outside /hub/ (the web
// application and the phone pendant page).
namespace vemro::hub {

class FrontEndSource {
 public:
  struct File {
    // Shared by every answer that sends it at the same time.
    std::shared_ptr<const std::string> bytes;
    std::string extension;  // ASCII lower case; empty when the name has none
  };

  virtual ~FrontEndSource() = default;

  // The file at a relative path ("pendant.html", "assets/app.js"), or none.
  virtual std::optional<File> read(std::string_view relative_path) const = 0;
};

// The files of one folder. Every segment of a path stays one name inside
// the folder: hidden names, the parent segment and names holding a control
// character are never opened, a link is followed only to a file that lies
// inside the folder (both resolved), and only regular files are read (a
// FIFO or a device in the folder cannot hold a request).
//
// A file is read once for all the answers that send it at the same time:
// peers that ask for a large file and never read it hold one copy, not one
// each. A copy lives as long as an answer sends it, and serves only while
// the file stays as it was read.
class FrontEndFolder final : public FrontEndSource {
 public:
  explicit FrontEndFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<File> read(std::string_view relative_path) const override;

 private:
  struct Copy {
    platform::FileStamp stamp;
    std::weak_ptr<const std::string> bytes;
  };

  // The copy of the resolved file, shared or read anew.
  std::shared_ptr<const std::string> bytes_of(const std::filesystem::path& file) const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;  // guards copies_
  mutable std::map<std::filesystem::path, Copy> copies_;
};

// The Content-Type of a file by its (lower-case) extension.
std::string_view content_type_for(std::string_view extension);

}  // namespace vemro::hub
