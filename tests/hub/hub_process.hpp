#pragma once

// Runs the vemro-hub program for the black-box tests: to its end (for the
// command-line modes), or in the background for as long as a test needs a
// running hub, which is killed when the test ends. Every wait is bounded
// so that a failing test never hangs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vemro::hub::testing {

inline constexpr int kBoundMs = 10'000;

// A folder of its own under the system's temporary folder, removed with
// everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file (and its folders) under the folder.
  void write(const std::filesystem::path& relative, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// The environment of a test hub: only the variables given (and the
// sanitizers' options), so that the machine's LANG or STATE_DIRECTORY
// never leak in.
using Environment = std::vector<std::string>;

// A hub that speaks English, on a computer named "atelier".
inline const Environment kEnglish = {"LANG=en_US.UTF-8", "COMPUTERNAME=atelier"};

// Runs the program with the arguments and waits for its end.
Finished run_hub(const std::vector<std::string>& arguments, const Environment& environment = {"LANG=fr_FR.UTF-8"});

// Where a test hub runs. On the network the test shares with the host,
// the hub never announces itself (--sans-annonce is added); in a private
// network namespace (support/private_network.hpp) it runs as given.
enum class Network { Shared, Private };

class RunningHub {
 public:
  // Starts the hub with a state folder of its own and a free port (unless
  // the arguments say otherwise), then waits for its banner.
  explicit RunningHub(std::vector<std::string> arguments = {},
                      const Environment& environment = {"LANG=fr_FR.UTF-8", "COMPUTERNAME=atelier"},
                      Network network = Network::Shared);
  ~RunningHub();
  RunningHub(const RunningHub&) = delete;
  RunningHub& operator=(const RunningHub&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The hub's process id (-1 when it could not be started), for tests that
  // read what the process costs.
  int pid() const { return pid_; }
  // The state folder: the one given with --donnees, else its own.
  const std::filesystem::path& data() const { return data_path_; }
  // The code kept in the state folder ("" when there is none).
  std::string kept_code() const;
  // "Bearer " and the kept code.
  std::string bearer() const { return "Bearer " + kept_code(); }
  // Waits until the standard output holds the text; what it holds then.
  std::string wait_for_output(std::string_view text, int timeout_ms = kBoundMs);
  const std::string& output() const { return out_; }

 private:
  TempFolder data_;
  std::filesystem::path data_path_;
  int pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  std::uint16_t port_ = 0;
};

}  // namespace vemro::hub::testing
