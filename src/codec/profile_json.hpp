#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/error.hpp"
#include "profiles/device_profile.hpp"

// A machine profile as the hub keeps and serves it: the machine file's
// pretty text, the API's value tree, and the readers of what comes back
// (a client's PUT body, the machine file). The form itself, its keys,
// omissions and defaults, is the one description of profiles/profile_reader.hpp,
// shared by every road; the link reads client profiles with
// profiles::profile_from_json_value, as the machine file's tree is read.
namespace vemro::codec {

// The machine file's bytes: pretty JSON, two-space indent, keys in
// declaration order, no final line break. The board password is kept.
std::string machine_file_text(const profiles::DeviceProfile& profile);

// The profile of GET /hub/v1/profile: a tree whose objects sort their keys,
// to be written compact. The board password reads "" (the key stays, so
// front-ends keep working); only the machine file holds it.
nlohmann::json api_value(const profiles::DeviceProfile& profile);

// A PUT body read as one profile object; on failure the client's text:
// "unreadable machine profile: " (French "profil de machine illisible : ")
// and the reader's message with its position, which stays in English, or
// "a JSON object is expected"; "invalid machine profile: " and the range
// of the first number that no machine can have.
std::expected<profiles::DeviceProfile, std::string> profile_from_put_body(std::string_view body);

// The PUT route's rule for the password it never shows: a Duet connection
// sent with an empty password and the host of the stored one keeps the
// stored password.
profiles::DeviceProfile keep_stored_password(profiles::DeviceProfile incoming, const profiles::DeviceProfile& stored);

enum class MachineFileError : std::uint8_t {
  unreadable,       // not JSON, or no profile reads from it
  without_machine,  // a store file that holds no profile
};

// The profile of a machine file: one profile, or a store file (an object
// with "devices"), whose active profile is taken. Only white space may
// follow the JSON value; a key given twice keeps its last value.
std::expected<profiles::DeviceProfile, MachineFileError> read_machine_file(std::string_view bytes);

// "fichier de machine illisible" / "unreadable machine file",
// "fichier de machine sans machine" / "machine file without a machine".
std::string_view machine_file_error_text(MachineFileError error);

}  // namespace vemro::codec
