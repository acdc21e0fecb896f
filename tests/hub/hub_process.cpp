/*
 * Starts the hub program with posix_spawn and reads its output through pipes, either to its end or
 * while it stays alive in the background. Both ways rely on spawn for the process id and the read
 * ends, and on read_some to add what arrives in short waits, so that a deadline can be checked
 * between them. A background hub's output is gathered only while the constructor or
 * wait_for_output is reading, and the destructor kills and reaps the process.
 */
#include "hub_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>

namespace vemro::hub::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> full_environment(const Environment& environment) {
  std::vector<std::string> all = environment;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) all.push_back(std::string(name) + "=" + value);
  }
  return all;
}

// The pointers lead into texts, which must outlive them and stay unchanged meanwhile; the closing
// null marks the end of the list for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Spawned {
  int pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the program with its output (and, when asked, its error stream)
// on pipes; an error stream not captured is the test's own.
Spawned spawn(std::vector<std::string> arguments, const Environment& environment, bool capture_errors) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of started programs; the copies that dup2 makes on 1
  // and 2 lack the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (capture_errors) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  arguments.insert(arguments.begin(), VEMRO_HUB_PROGRAM);
  auto argv = c_strings(arguments);
  auto env_texts = full_environment(environment);
  auto envp = c_strings(env_texts);
  Spawned spawned;
  if (::posix_spawn(&spawned.pid, VEMRO_HUB_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) {
    // posix_spawn leaves the id unspecified on failure, and callers test for a negative one.
    spawned.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends had to be closed on this side first: with one still open here, the reader would
  // never meet the end of the stream.
  spawned.out = out[0];
  spawned.err = err[0];
  return spawned;
}

// Reads what the descriptor has within the wait; false at its end.
bool read_some(int fd, std::string& into, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  // A timeout or a failed poll counts as "nothing yet", which leaves the decision to the caller's
  // deadline.
  if (::poll(&entry, 1, timeout_ms) <= 0) return true;
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(got));
  return true;
}

}  // namespace

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vemro-hub-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void TempFolder::write(const std::filesystem::path& relative, std::string_view bytes) const {
  const auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << bytes;
}

Finished run_hub(const std::vector<std::string>& arguments, const Environment& environment) {
  Spawned spawned = spawn(arguments, environment, true);
  Finished finished;
  if (spawned.pid < 0) return finished;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  bool out_open = true;
  bool err_open = true;
  while ((out_open || err_open) && Clock::now() < deadline) {
    // The streams are drained in turn, 10 ms at most for each wait, so that the program does not
    // block on one full pipe while the other is being read.
    if (out_open) out_open = read_some(spawned.out, finished.out, 10);
    if (err_open) err_open = read_some(spawned.err, finished.err, 10);
  }
  // A stream still open here means the deadline has passed; without the kill, waitpid could wait
  // forever. A program ended by a signal reports -1.
  if (out_open || err_open) ::kill(spawned.pid, SIGKILL);
  int status = 0;
  ::waitpid(spawned.pid, &status, 0);
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(spawned.out);
  ::close(spawned.err);
  return finished;
}

RunningHub::RunningHub(std::vector<std::string> arguments, const Environment& environment, Network network) {
  const auto given = [&](std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  const auto data_option = std::find(arguments.begin(), arguments.end(), "--donnees");
  if (data_option != arguments.end() && data_option + 1 != arguments.end()) {
    data_path_ = *(data_option + 1);
  } else {
    data_path_ = data_.path();
    arguments.insert(arguments.end(), {"--donnees", data_.path().string()});
  }
  if (!given("--ecoute")) arguments.insert(arguments.end(), {"--ecoute", "0"});
  if (network == Network::Shared) arguments.push_back("--sans-annonce");
  Spawned spawned = spawn(arguments, environment, false);
  pid_ = spawned.pid;
  out_fd_ = spawned.out;
  ::close(spawned.err);
  if (pid_ < 0) return;
  // The banner's first line names the port (a log line may come before it).
  const std::regex port_line(R"(, port (\d+)\n)");
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  std::smatch match;
  // The pattern ends with a newline so that a number cut by a read is not taken: ", port 46" waits
  // for the rest of ", port 46590\n". If the output ends first, port_ stays 0 and started() is
  // false.
  while (!std::regex_search(out_, match, port_line) && Clock::now() < deadline) {
    if (!read_some(out_fd_, out_, 20)) break;
  }
  if (std::regex_search(out_, match, port_line)) port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
}

RunningHub::~RunningHub() {
  // The test also protects the host: kill with -1 would signal every process it is allowed to
  // reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string RunningHub::kept_code() const {
  std::ifstream file(data_path_ / "code");
  std::string code;
  file >> code;
  return code;
}

std::string RunningHub::wait_for_output(std::string_view text, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The search covers everything read since the start, so a text already received returns at once.
  // After a timeout the caller gets what there is and must check it.
  while (out_.find(text) == std::string::npos && Clock::now() < deadline) {
    if (!read_some(out_fd_, out_, 20)) break;
  }
  return out_;
}

}  // namespace vemro::hub::testing
