/*
 * Writes a connection as one line of text: its type name, then the fields of the alternative it
 * holds, and nothing more for None. The HTTP password goes through Secret's own operator, so a
 * placeholder stands in its place.
 */
#include "profiles/connection.hpp"

#include <ostream>

namespace vemro::profiles {

std::ostream& operator<<(std::ostream& out, const Secret& secret) {
  return out << (secret.empty() ? "(none)" : "(hidden)");
}

// The variant's index picks the name, so Connection::Kind and kConnectionTypes must change
// together: Tcp is index 2, "tcp".
std::string_view Connection::type_name() const { return kConnectionTypes[kind.index()]; }

std::ostream& operator<<(std::ostream& out, const Connection::Http& http) {
  return out << http.host << " password=" << http.password;
}

std::ostream& operator<<(std::ostream& out, const Connection& connection) {
  out << connection.type_name();
  if (const auto* serial = connection.as<Connection::Serial>()) {
    out << " port=" << serial->port.value_or("(auto)") << " baud=" << serial->baud << " dtr=" << serial->dtr
        << " hardware_flow=" << serial->hardware_flow;
  } else if (const auto* tcp = connection.as<Connection::Tcp>()) {
    out << ' ' << tcp->host << ':' << tcp->port;
  } else if (const auto* http = connection.as<Connection::Http>()) {
    out << ' ' << *http;
  } else if (const auto* ws = connection.as<Connection::WebSocket>()) {
    out << ' ' << ws->host << ':' << ws->port;
  }
  return out;
}

}  // namespace vemro::profiles
