/*
 * Lists the serial ports that libserialport finds and translates each into a SerialPortListing.
 * list_serial_ports owns the library's array while describe reads the ports in it, asking for the
 * USB details only when the transport is USB.
 */
#include <libserialport.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/serial_port.hpp"

namespace vemro::platform {

namespace {

// The library returns null for a detail it does not know, which becomes an empty optional. The
// copy is needed because the text belongs to the port and goes when the list is freed.
std::optional<std::string> text_of(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

SerialPortListing describe(const sp_port* port) {
  SerialPortListing listing;
  listing.name = sp_get_port_name(port);
  switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: {
      listing.type = SerialPortListing::Type::Usb;
      int vendor = 0;
      int product = 0;
      // When the query fails, both ids keep the values a new listing starts with.
      if (sp_get_port_usb_vid_pid(port, &vendor, &product) == SP_OK) {
        listing.vendor_id = static_cast<std::uint16_t>(vendor);
        listing.product_id = static_cast<std::uint16_t>(product);
      }
      listing.serial_number = text_of(sp_get_port_usb_serial(port));
      listing.manufacturer = text_of(sp_get_port_usb_manufacturer(port));
      listing.product = text_of(sp_get_port_usb_product(port));
      break;
    }
    case SP_TRANSPORT_BLUETOOTH: listing.type = SerialPortListing::Type::Bluetooth; break;
    // The library tells built-in and PCI ports apart from nothing else.
    case SP_TRANSPORT_NATIVE: listing.type = SerialPortListing::Type::Unknown; break;
  }
  return listing;
}

// One call frees the array together with the ports in it.
struct PortListDeleter {
  void operator()(sp_port** list) const { sp_free_port_list(list); }
};

}  // namespace

IoResult<std::vector<SerialPortListing>> list_serial_ports() {
  sp_port** raw = nullptr;
  if (sp_list_ports(&raw) != SP_OK) {
    char* message = sp_last_error_message();
    IoError error{IoKind::Other, message != nullptr ? message : "the serial ports cannot be listed"};
    sp_free_error_message(message);
    return std::unexpected(std::move(error));
  }
  const std::unique_ptr<sp_port*, PortListDeleter> list(raw);
  std::vector<SerialPortListing> ports;
  // The array ends with a null pointer, so an empty one yields an empty result.
  for (sp_port** port = list.get(); *port != nullptr; ++port) ports.push_back(describe(*port));
  return ports;
}

}  // namespace vemro::platform
