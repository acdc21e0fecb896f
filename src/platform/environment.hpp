#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the process learns from the system it runs on: environment
// variables, the computer's name, and how it reacts to a closed output.
namespace vemro::platform {

// The variable's value when it is set (an empty value counts as set).
std::optional<std::string> environment_variable(std::string_view name);

// The user's folder for the state that programs keep, where a program puts
// a folder of its own: LOCALAPPDATA where it is set (Windows), else
// XDG_STATE_HOME when it is an absolute path, else ~/.local/state. Empty
// values count as unset; none when no folder is known.
std::optional<std::filesystem::path> user_state_folder();

// The computer's name as the system gives it; empty when it cannot.
std::string system_host_name();

// Makes writing to a closed pipe (standard output read by a program that
// has gone) fail with an error instead of ending the process.
void ignore_broken_pipes();

// This process's id, as the system's tools show it.
long process_id();

}  // namespace vemro::platform
