#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_answer.hpp"

// The front-end files that the hub serves outside /hub/ (the web
// application and the phone pendant page).
namespace vemro::hub {

class FrontEndSource {
 public:
  struct File {
    // Read as its answer is sent, never held whole.
    http_server::FileBody body;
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
// What read() gives is the file's resolved path and its state as found
// now, not its bytes: its answer reads them as the peer takes it.
class FrontEndFolder final : public FrontEndSource {
 public:
  explicit FrontEndFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<File> read(std::string_view relative_path) const override;

 private:
  std::filesystem::path folder_;
};

// The Content-Type of a file by its (lower-case) extension.
std::string_view content_type_for(std::string_view extension);

}  // namespace vemro::hub
