/*
 * Starts /bin/bash with its own argument and environment arrays, reads the pipe on its standard
 * output to the end, and only then waits for it to take the exit status.
 */
#include "hub/bash_run.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vemro::hub::testing {

BashRun run_bash(const std::string& script, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
  std::vector<std::string> argv = {"bash", "-c", script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (auto& text : argv) args.push_back(text.data());
  args.push_back(nullptr);
  std::vector<std::string> variables = environment;
  std::vector<char*> env;
  for (auto& text : variables) env.push_back(text.data());
  env.push_back(nullptr);

  BashRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/bash", &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The read sees end of file only once each write end is closed, the parent's own included.
  // Reading comes before waitpid because a child that writes more than the pipe holds blocks until
  // someone reads, and both sides would then wait forever.
  char buffer[4096];
  for (ssize_t got; spawned == 0 && (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    run.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace vemro::hub::testing
