/*
 * Turns a machine profile and a way of reaching the machine into a started link. The profile's
 * firmware is checked first, then the choice picks a simulated or a serial transport, and both
 * paths end in one common start. Each step that can fail hands back its error as text, and the
 * steps after it do not run.
 */
#include "hub/link_opening.hpp"

#include "hub/connection_attempt.hpp"
#include "hub/undriven.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "link/serial_link.hpp"
#include "machine/machine_options.hpp"
#include "virtual/virtual_link.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::supervision {

namespace {

using profiles::DeviceProfile;
using Opened = std::expected<std::shared_ptr<link::Link>, std::string>;

// The simulated controller's connection as a link's transport.
class VirtualTransport final : public link::Transport {
 public:
  explicit VirtualTransport(virt::VirtualLink link) : link_(std::move(link)) {}
  platform::IoResult<std::size_t> read(std::span<char> buffer) override { return link_.read(buffer); }
  // The transport interface wants a result, so every write to the simulated controller counts as a
  // success here.
  platform::IoResult<void> write_all(std::string_view bytes) override {
    link_.write_all(bytes);
    return {};
  }

 private:
  virt::VirtualLink link_;
};

std::string not_in_this_build(std::string_view what) {
  return i18n::format("{} : pas disponible dans cette version", "{}: not available in this build", what);
}

Opened start(DeviceProfile profile, std::unique_ptr<link::Transport> transport, std::string target, bool simulated,
             const std::optional<std::filesystem::path>& data_folder) {
  // Built before the next statement, which moves the profile away.
  auto options = link::LinkOptions::for_machine(profile, simulated, data_folder);
  auto started = link::Link::start(link::LinkSetup{
      std::move(transport), std::move(target), std::move(options), std::move(profile), data_folder, simulated, {}});
  // The link's own error type ends here: callers get its text only.
  if (!started) return std::unexpected(std::move(started.error()).into_text());
  return std::move(*started);
}

Opened open_virtual(const DeviceProfile& profile, double speed_factor,
                    const std::optional<std::filesystem::path>& data_folder) {
  auto machine = virt::VirtualMachine::from_profile(profile);
  if (!machine) return std::unexpected(std::move(machine.error()));
  // The speed is set while the machine is still held here, since the next line moves it into the
  // connection. A refused speed returns before any transport exists.
  if (auto set = (*machine)->set_speed_factor(speed_factor); !set) return std::unexpected(std::move(set.error()));
  auto transport = std::make_unique<VirtualTransport>(virt::VirtualLink::open(std::move(*machine)));
  return start(profile, std::move(transport), std::string(i18n::text("CNC virtuelle", "Virtual CNC")), true,
               data_folder);
}

Opened open_serial(const DeviceProfile& profile, const std::string& port,
                   const std::optional<std::filesystem::path>& data_folder) {
  const SerialSettings settings = serial_settings(profile);
  auto opened = transport::open_serial(port, settings.baud, settings.dtr, settings.hardware_flow);
  // The port's name goes into the text, so the reader learns which port failed to open.
  if (!opened) return std::unexpected(transport::port_open_error(port, std::move(opened.error())).text);
  return start(profile, std::make_unique<link::SerialLink>(std::move(*opened)), port, false, data_folder);
}

}  // namespace

Opened open_link(const DeviceProfile& profile, const LinkChoice& choice,
                 const std::optional<std::filesystem::path>& data_folder) {
  // Comes before the family check, so that such a controller gets its own refusal, with its name,
  // rather than the general one below.
  if (const auto controller = hub::undriven_controller_name(profile.firmware)) {
    return std::unexpected(hub::undriven_refusal(*controller));
  }
  // Applies to the simulated machine too: a profile outside the Grbl family is refused whatever
  // the choice.
  if (machine::firmware_family_of(profile.firmware) != machine::FirmwareFamily::Grbl) {
    return std::unexpected(not_in_this_build(profiles::display_name(profile.firmware)));
  }
  if (const auto* simulated = std::get_if<LinkChoice::Virtual>(&choice.kind)) {
    return open_virtual(profile, simulated->speed_factor, data_folder);
  }
  if (const auto* named = std::get_if<LinkChoice::NamedPort>(&choice.kind)) {
    return open_serial(profile, named->port, data_folder);
  }
  // Network is the one alternative left at this point.
  return std::unexpected(not_in_this_build(i18n::text("la liaison réseau", "the network connection")));
}

}  // namespace vemro::supervision
