/*
 * Carries a machine's bytes over a platform serial port, and words the failures to open one.
 * open_serial sets up the port and hands it to a SerialLink, which owns it from then on. Its
 * errors come back as the platform gave them; rewording them for people is a separate step,
 * port_open_error.
 */
#include "link/serial_link.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/ascii_case.hpp"
#include "i18n/text.hpp"

namespace vemro::link {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;

IoResult<std::size_t> SerialLink::read(std::span<char> buffer) {
  const auto count = port_.read(buffer);
  if (count) return *count;
  // An expired wait or an interrupted read is normal on a quiet line, so it counts as no bytes.
  // Other errors go to the caller, and the session ends on them as a lost link.
  if (count.error().kind == IoKind::TimedOut || count.error().kind == IoKind::Interrupted) return 0;
  return std::unexpected(count.error());
}

IoResult<void> SerialLink::write_all(std::string_view bytes) {
  auto written = port_.write_all(bytes, kWriteDeadlineMs);
  // Only the text changes; the kind stays WriteZero, and other failures pass through as they are.
  if (!written && written.error().kind == IoKind::WriteZero) {
    return std::unexpected(IoError{
        IoKind::WriteZero, i18n::text_string("le port n'accepte plus rien", "the port no longer accepts data")});
  }
  return written;
}

}  // namespace vemro::link

namespace vemro::transport {

using platform::IoError;
using platform::IoKind;

platform::IoResult<link::SerialLink> open_serial(std::string_view name, std::uint32_t baud, bool dtr,
                                                 bool hardware_flow) {
  platform::SerialSettings settings;
  settings.baud = baud;
  settings.dtr = dtr;
  settings.hardware_flow = hardware_flow;
  // The read wait is fixed at opening, because SerialLink::read passes no timeout of its own.
  settings.timeout_ms = link::SerialLink::kReadWaitMs;
  auto port = platform::SerialPort::open(name, settings);
  if (!port) return std::unexpected(std::move(port.error()));
  return link::SerialLink(std::move(*port));
}

// The first matching test wins, so their order matters: an error of kind PermissionDenied whose
// text says "in use" is reported as a busy port, not as a refused access. Texts are searched
// besides the kind, since a kind alone may not tell the cause.
IoError port_open_error(std::string_view name, IoError error) {
  // The texts looked for are ASCII and hold no letter that another
  // character lower-cases into, so lowering ASCII alone is enough.
  std::string lowered = error.text;
  std::ranges::transform(lowered, lowered.begin(), base::ascii_lower);
  const auto holds = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };

  if (holds("busy") || holds("exclusive") || holds("in use")) {
    return {error.kind,
            i18n::format("le port {} est déjà utilisé par un autre logiciel (autre logiciel de CNC, terminal série, "
                         "autre fenêtre de Vemro…) : fermez-le, puis reconnectez",
                         "port {} is already used by another program (other CNC software, serial terminal, another "
                         "Vemro window…): close it, then reconnect",
                         name)};
  }
  if (error.kind == IoKind::NotFound || holds("no such file") || holds("not found")) {
    return {error.kind,
            i18n::format("port {} introuvable : vérifiez que la machine est branchée et allumée ; avec une puce USB "
                         "CH340 ou CP2102, un pilote peut être nécessaire",
                         "port {} not found: check that the machine is plugged in and switched on; a driver may be "
                         "needed for CH340 or CP2102 USB chips",
                         name)};
  }
  if (error.kind == IoKind::PermissionDenied || holds("permission denied")) {
    return {error.kind,
            i18n::format("accès au port {} refusé par le système", "access to port {} denied by the system", name)};
  }
  // Both the kind and the text must match, so other invalid settings keep their own message. The
  // search runs on the lowered text, so kNotTerminalText has to be lower case to be found.
  if (error.kind == IoKind::InvalidInput && holds(platform::kNotTerminalText)) {
    return {error.kind, i18n::format("{} n'est pas un port série : choisissez le port de la machine dans ses réglages",
                                     "{} is not a serial port: choose the machine's port in its settings", name)};
  }
  return error;
}

}  // namespace vemro::transport
