#include "profiles/connection.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace vemro::profiles {
namespace {

// A failing test prints its values; a board's password must not show there
// or in any log line.
TEST(Connection, TextFormHidesThePassword) {
  const Connection http{Connection::Http{"duet.local", Secret("hunter2-secret")}};
  std::ostringstream out;
  out << http;
  EXPECT_EQ(out.str(), "http duet.local password=(hidden)");
  // Neither as text nor as a dump of the bytes held ("hunt" in hex).
  const std::string prints[] = {::testing::PrintToString(http), ::testing::PrintToString(*http.as<Connection::Http>()),
                                ::testing::PrintToString(http.kind)};
  for (const std::string& printed : prints) {
    EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("68 75 6E 74"), std::string::npos) << printed;
  }
  EXPECT_EQ(std::get<Connection::Http>(http.kind).password.reveal(), "hunter2-secret");
}

TEST(Connection, TypeNames) {
  EXPECT_EQ(Connection{}.type_name(), "none");
  EXPECT_EQ((Connection{Connection::Serial{}}.type_name()), "serial");
  EXPECT_EQ((Connection{Connection::WebSocket{"h", 81}}.type_name()), "websocket");
}

}  // namespace
}  // namespace vemro::profiles
