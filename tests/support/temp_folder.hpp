#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace vemro::testing {

// A fresh empty folder for one test, removed with everything in it after.
class TempFolder {
 public:
  // Under the test's temporary folder; in memory (where a flush to the disk
  // costs nothing) when the test only needs files, not their durability.
  enum class Where { Disk, MemoryIfAny };

  explicit TempFolder(Where where = Where::Disk) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "vemro-";
    name += info != nullptr ? info->name() : "test";
    name += '-';
    name += std::to_string(std::random_device{}());
    std::filesystem::path base = ::testing::TempDir();
    std::error_code ignored;
    if (where == Where::MemoryIfAny && std::filesystem::is_directory("/dev/shm", ignored)) base = "/dev/shm";
    path_ = base / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace vemro::testing
