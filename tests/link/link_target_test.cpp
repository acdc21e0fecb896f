/*
 * Checks the two ways from a profile's connection to a link target. target_from_connection carries
 * the values over as given and refuses a profile without a connection, while Link::network_address
 * accepts the network kinds only and also refuses a blank host. Refusals are sentences in the
 * current language, so the tests set a LanguageScope before the call that makes one.
 */
#include "link/link_target.hpp"

#include <gtest/gtest.h>

#include "link/link.hpp"
#include "support/language_scope.hpp"

namespace vemro::link {
namespace {

using profiles::Connection;

TEST(LinkTarget, FromAConnection) {
  struct Case {
    Connection connection;
    std::optional<std::string> port;  // of the serial target
  };
  // A port name that is missing, empty or only spaces and tabs still gives a serial target, but
  // one without a port. The two flags differ in each row, so swapping them on the way would fail
  // the comparison.
  const Case serial_cases[] = {
      {{Connection::Serial{"/dev/ttyUSB0", 250000, false, true}}, "/dev/ttyUSB0"},
      {{Connection::Serial{" COM3 ", 115200, true, false}}, " COM3 "},  // kept as given
      {{Connection::Serial{"  \t", 115200, true, false}}, std::nullopt},
      {{Connection::Serial{"", 115200, true, false}}, std::nullopt},
      {{Connection::Serial{std::nullopt, 115200, true, false}}, std::nullopt},
  };
  for (const auto& c : serial_cases) {
    const auto target = transport::target_from_connection(c.connection);
    ASSERT_TRUE(target);
    const auto& given = *c.connection.as<Connection::Serial>();
    EXPECT_EQ(*target->as<LinkTarget::Serial>(),
              (LinkTarget::Serial{c.port, given.baud, given.dtr, given.hardware_flow}));
  }

  // Hosts get no clean-up here: the spaces around the name stay, and the IPv6 address below gains
  // no brackets.
  EXPECT_EQ(*transport::target_from_connection({Connection::Tcp{" cnc.local ", 23}})->as<LinkTarget::Tcp>(),
            (LinkTarget::Tcp{" cnc.local ", 23}));
  EXPECT_EQ(*transport::target_from_connection({Connection::WebSocket{"fe80::1", 81}})->as<LinkTarget::WebSocket>(),
            (LinkTarget::WebSocket{"fe80::1", 81}));
  EXPECT_EQ(
      *transport::target_from_connection({Connection::Http{"duet", profiles::Secret("pw")}})->as<LinkTarget::Http>(),
      (LinkTarget::Http{"duet", profiles::Secret("pw")}));

  vemro::testing::LanguageScope english("en");
  const auto none = transport::target_from_connection({Connection::None{}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), LinkError::with_text("this machine has no connection: choose a serial port or a network "
                                               "address in its profile"));
}

TEST(LinkTarget, NetworkAddressOfAProfile) {
  struct Case {
    Connection connection;
    std::string_view language;
    std::string_view refusal;  // empty: a target
  };
  // A host of spaces is refused like an empty one, with a message about the address. Serial and
  // None share the other refusal, since neither has an address to correct; each message is checked
  // in one language.
  const Case cases[] = {
      {{Connection::Tcp{"192.168.1.20", 23}}, "en", ""},
      {{Connection::WebSocket{"fluidnc.local", 81}}, "en", ""},
      {{Connection::Http{"duet.local", {}}}, "en", ""},
      {{Connection::Tcp{"   ", 23}}, "en", "empty network address: enter it in the machine settings (Connection)"},
      {{Connection::WebSocket{"", 81}},
       "fr",
       "adresse réseau vide : saisissez-la dans les réglages de la machine (Liaison)"},
      {{Connection::Serial{}},
       "en",
       "this machine has no network address: choose \"Network (Telnet)\" in the machine settings, or the serial "
       "port"},
      {{Connection::None{}},
       "fr",
       "cette machine n'a pas d'adresse réseau : choisissez « Réseau (Telnet) » dans les réglages de la machine, ou "
       "le port série"},
  };
  for (const auto& c : cases) {
    // Set anew for each row, before the call, because the refusal is compared word for word.
    vemro::testing::LanguageScope language(c.language);
    const auto target = Link::network_address(c.connection);
    if (c.refusal.empty()) {
      EXPECT_TRUE(target) << c.connection;
    } else {
      // Stops here if a target came back, since the next line reads the error.
      ASSERT_FALSE(target) << c.connection;
      EXPECT_EQ(target.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace vemro::link
