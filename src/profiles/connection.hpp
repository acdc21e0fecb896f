#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "profiles/enum_names.hpp"

namespace vemro::profiles {

// A text that must never be shown: a board password. It has no format or
// stream form that reveals it (streaming it writes a placeholder), so a
// record that holds one can be printed or logged without leaking it; the
// code that really needs the text asks for it by name with reveal().
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}

  const std::string& reveal() const { return text_; }
  bool empty() const { return text_.empty(); }

  bool operator==(const Secret&) const = default;

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const Secret& secret);

// How a profile reaches its controller, tagged by "type" in JSON. It has no
// default of its own: the profile defaults choose one per firmware.
struct Connection {
  // The profile configures no link.
  struct None {
    bool operator==(const None&) const = default;
  };
  // A serial port; no port means the link looks for one.
  struct Serial {
    std::optional<std::string> port;
    std::uint32_t baud = 115200;
    bool dtr = true;
    bool hardware_flow = false;
    bool operator==(const Serial&) const = default;
  };
  // A raw TCP stream (the Telnet bridge of a network controller).
  struct Tcp {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Tcp&) const = default;
  };
  // A Duet board's HTTP interface; the password is sent when connecting.
  struct Http {
    std::string host;
    Secret password;
    bool operator==(const Http&) const = default;
  };
  // A WebSocket stream (FluidNC).
  struct WebSocket {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const WebSocket&) const = default;
  };

  // Alternatives in the order of their "type" names.
  using Kind = std::variant<None, Serial, Tcp, Http, WebSocket>;
  Kind kind{None{}};

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&kind);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }

  // The "type" name of the alternative held.
  std::string_view type_name() const;

  bool operator==(const Connection&) const = default;
};

// Values of the "type" tag, in the order of Connection::Kind.
inline constexpr std::array<std::string_view, 5> kConnectionTypes = {"none", "serial", "tcp", "http", "websocket"};

// Show the connection without its password (tests and logs print it).
std::ostream& operator<<(std::ostream& out, const Connection& connection);
std::ostream& operator<<(std::ostream& out, const Connection::Http& http);

}  // namespace vemro::profiles
