/*
 * Converts device profiles to and from JSON, showing the password in the machine file and masking
 * it in the API tree. A body sent by a client is parsed and range-checked by
 * profile_from_put_body, and keep_stored_password can then put back the password that the client
 * never saw. The machine file takes another road, through read_machine_file, which reports a short
 * error code instead of the reader's message. The functions share no state.
 */
#include "codec/profile_json.hpp"

#include <utility>

#include "i18n/text.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "profiles/profile_ranges.hpp"
#include "profiles/profile_reader.hpp"
#include "profiles/store_file.hpp"

namespace vemro::codec {

using profiles::Connection;
using profiles::DeviceProfile;

std::string machine_file_text(const DeviceProfile& profile) {
  std::string out;
  out.reserve(128);
  json::Writer writer = json::Writer::pretty(out);
  // The file is where the password is kept, so masking it here would lose it at the next load.
  writer.set_secrets(json::Secrets::shown);
  profiles::profile_record().write(writer, profile);
  return out;
}

json::Value api_value(const DeviceProfile& profile) {
  return json::to_value(profiles::profile_record(), profile, json::Secrets::masked);
}

std::expected<DeviceProfile, std::string> profile_from_put_body(std::string_view body) {
  // The reader takes a profile's fields in an array too, where `[]` is the
  // default profile: a client sends the object that GET shows, and anything
  // else is a mistake that must not replace the machine.
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  // Looks at the first byte that is not white space: for "  []" start is 2 and the body is
  // refused. A blank body gives npos and goes on to the reader.
  if (start != std::string_view::npos && body[start] == '[') {
    return std::unexpected(i18n::text_string("profil de machine illisible : un objet JSON est attendu",
                                             "unreadable machine profile: a JSON object is expected"));
  }
  auto profile = profiles::profile_from_json_text(body);
  if (!profile) {
    return std::unexpected(i18n::text_string("profil de machine illisible : ", "unreadable machine profile: ") +
                           profile.error().text());
  }
  // Runs only on a profile that parsed, so a syntax error is reported before a range error.
  if (auto wrong = profiles::profile_out_of_range(*profile)) {
    return std::unexpected(i18n::format("profil de machine invalide : {}", "invalid machine profile: {}", *wrong));
  }
  return std::move(*profile);
}

DeviceProfile keep_stored_password(DeviceProfile incoming, const DeviceProfile& stored) {
  auto* sent = incoming.connection.as<Connection::Http>();
  const auto* kept = stored.connection.as<Connection::Http>();
  // The hosts must match so that a stored password does not follow the profile to another host.
  // With "secret" stored for host A, an empty password sent for A becomes "secret", while one sent
  // for B stays empty. An empty password therefore cannot clear the stored one while the host is
  // unchanged.
  if (sent != nullptr && kept != nullptr && sent->password.empty() && sent->host == kept->host) {
    sent->password = kept->password;
  }
  return incoming;
}

std::expected<DeviceProfile, MachineFileError> read_machine_file(std::string_view bytes) {
  auto tree = json::parse_value(bytes);
  if (!tree) return std::unexpected(MachineFileError::unreadable);
  // The "devices" key alone decides the form: once it is present, a failure ends the read and the
  // tree is not tried as a single profile.
  if (tree->is_object() && tree->contains("devices")) {
    auto store = profiles::StoreFile::from_value(*tree);
    if (!store) return std::unexpected(MachineFileError::unreadable);
    const DeviceProfile* active = store->store.active_profile();
    if (active == nullptr) return std::unexpected(MachineFileError::without_machine);
    // Returns a copy, since the pointer leads into the local store.
    return *active;
  }
  auto profile = profiles::profile_from_json_value(*tree);
  if (!profile) return std::unexpected(MachineFileError::unreadable);
  return std::move(*profile);
}

std::string_view machine_file_error_text(MachineFileError error) {
  // There is no default case, so compilers can warn when an enumerator is added without a text.
  switch (error) {
    case MachineFileError::without_machine:
      return i18n::text("fichier de machine sans machine", "machine file without a machine");
    case MachineFileError::unreadable: break;
  }
  return i18n::text("fichier de machine illisible", "unreadable machine file");
}

}  // namespace vemro::codec
