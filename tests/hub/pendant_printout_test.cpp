// `vemro-hub --pendant`: the pendant addresses, the QR code that carries
// the pairing code, read back by a QR decoder that is not ours.

#include "hub/pendant_printout.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hub/host_label.hpp"
#include "hub/qr_text.hpp"
#include "hub_process.hpp"
#include "platform/environment.hpp"
#include "support/language_scope.hpp"
#include "support/private_network.hpp"

namespace vemro::hub {
namespace {

using testing::Finished;
using testing::run_hub;
using testing::TempFolder;

TEST(PendantPrintout, NamesTheAddressesAndDrawsTheLastOneWithTheCode) {
  const std::string hint_fr =
      "Scannez ce QR code avec le téléphone, sur le réseau de l'atelier : le pendant s'ouvre déjà appairé.";
  const std::string hint_en =
      "Scan this QR code with your phone, on the workshop network: the pendant opens already paired.";
  const auto qr = [](const char* url) { return reseau::qr_text(url).value(); };
  struct Case {
    const char* language;
    const char* code;
    const char* host;
    std::optional<std::string> lan;
    std::uint16_t port;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"fr",
       "abcd2345",
       "atelier",
       "192.168.1.20",
       46590,
       {"Pendant mobile : http://atelier.local:46590/pendant", "Pendant mobile : http://192.168.1.20:46590/pendant",
        hint_fr, qr("http://192.168.1.20:46590/pendant#code=ABCD2345"),
        "Ou ouvrez l'adresse et saisissez le code d'appairage : abcd2345"}},
      {"en",
       "ABCD2345",
       "Atelier",
       std::nullopt,
       8080,
       {"Mobile pendant: http://Atelier.local:8080/pendant", hint_en,
        qr("http://Atelier.local:8080/pendant#code=ABCD2345"),
        "Or open the address and enter the pairing code: ABCD2345"}},
      // A kept text that is no pairing code stays out of the address.
      {"en",
       "abc-2345",
       "atelier",
       std::nullopt,
       46590,
       {"Mobile pendant: http://atelier.local:46590/pendant", hint_en, qr("http://atelier.local:46590/pendant"),
        "Or open the address and enter the pairing code: abc-2345"}},
  };
  for (const auto& c : cases) {
    vemro::testing::LanguageScope scope(c.language);
    const PendantText printout = pendant_text(c.code, c.host, c.lan, c.port);
    EXPECT_TRUE(printout.complete) << c.code;
    EXPECT_EQ(printout.lines, c.lines) << c.code;
  }
  // An address form that gives no address: left out, and when it is the
  // one to draw, the printout stops after the address lines.
  vemro::testing::LanguageScope scope("en");
  const PendantText refused = pendant_text("ABCD2345", "atelier", "10.0.0.7#", 46590);
  EXPECT_FALSE(refused.complete);
  EXPECT_EQ(refused.lines, std::vector<std::string>{"Mobile pendant: http://atelier.local:46590/pendant"});
}

// The QR drawing of a printout as the decoder reads it: lit characters
// are light modules, blanks dark, as on a terminal that writes light on
// dark. Each half block becomes a square of pixels of a grey map.
std::string decode_qr(const std::string& printout, const TempFolder& folder) {
  std::vector<std::vector<bool>> light;
  std::size_t start = 0;
  for (std::size_t end; (end = printout.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(printout).substr(start, end - start);
    if (!line.starts_with("\u2588")) continue;
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      const std::string_view character = line[i] == ' ' ? line.substr(i, 1) : line.substr(i, 3);
      i += character.size();
      upper.push_back(character == "\u2588" || character == "\u2580");
      lower.push_back(character == "\u2588" || character == "\u2584");
    }
    light.push_back(upper);
    light.push_back(lower);
  }
  if (light.empty()) return "no drawing";
  constexpr std::size_t kScale = 4;
  const auto image = folder.path() / "qr.pgm";
  std::ofstream out(image, std::ios::binary);
  out << "P5 " << light.front().size() * kScale << ' ' << light.size() * kScale << " 255\n";
  for (const auto& row : light) {
    std::string pixels;
    for (bool lit : row) pixels.append(kScale, lit ? '\xff' : '\0');
    for (std::size_t i = 0; i < kScale; ++i) out << pixels;
  }
  out.close();
  const auto decoded = vemro::testing::run_shell("{ zbarimg --raw -q " + image.string() + " 2>/dev/null; }");
  std::string text = decoded.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return decoded.ok ? text : "not decoded: " + text;
}

TEST(PendantPrintout, DrawsAQrCodeThatAPhoneReads) {
  struct Case {
    const char* setup;  // the private network
    std::string kept;
    std::string out_head;
    std::string out_tail;
    std::string decoded;
  };
  // A link whose route leads everywhere, from an address of our own.
  const auto routed_from = [](const std::string& address, const std::string& gateway) {
    return "ip link add vemro0 type veth peer name vemro1 && ip addr add " + address +
           "/24 dev vemro0 && ip link set vemro0 up && ip link set vemro1 up && ip route add default via " + gateway;
  };
  const std::string lan = routed_from("192.168.77.2", "192.168.77.1");
  const std::string public_only = routed_from("203.0.113.2", "203.0.113.1");
  const Case cases[] = {
      {"ip link set lo up", " abcd2345\n", "Mobile pendant: http://Atelier.local:46590/pendant\nScan",
       "\n\nOr open the address and enter the pairing code: abcd2345\n",
       "http://Atelier.local:46590/pendant#code=ABCD2345"},
      // An address out of the local networks is not the pendant's.
      {public_only.c_str(), "ABCD2345", "Mobile pendant: http://Atelier.local:46590/pendant\nScan",
       "\n\nOr open the address and enter the pairing code: ABCD2345\n",
       "http://Atelier.local:46590/pendant#code=ABCD2345"},
      {lan.c_str(), "ABCD2345",
       "Mobile pendant: http://Atelier.local:46590/pendant\nMobile pendant: http://192.168.77.2:46590/pendant\nScan",
       "\n\nOr open the address and enter the pairing code: ABCD2345\n",
       "http://192.168.77.2:46590/pendant#code=ABCD2345"},
  };
  for (const auto& c : cases) {
    TempFolder data;
    data.write("code", c.kept);
    const auto refused = vemro::testing::in_private_network(c.setup, [&] {
      const Finished finished =
          run_hub({"--pendant", "--donnees", data.path().string()}, {"LANG=C", "COMPUTERNAME=Atelier.Bois"});
      EXPECT_EQ(finished.status, 0) << finished.err;
      EXPECT_TRUE(finished.out.starts_with(c.out_head)) << finished.out;
      EXPECT_TRUE(finished.out.ends_with(c.out_tail)) << finished.out;
      EXPECT_EQ(decode_qr(finished.out, data), c.decoded);
    });
    if (refused) GTEST_SKIP() << *refused;
  }
}

TEST(PendantPrintout, LeavesOutACodeThatIsNotOne) {
  // On the test's own network, whatever its addresses: the code drawn is
  // the last address printed, without the kept text.
  TempFolder data;
  data.write("code", "abc-2345");
  const Finished finished = run_hub({"--pendant", "--donnees", data.path().string()}, {"LANG=C"});
  EXPECT_EQ(finished.status, 0);
  const std::string prefix = "Mobile pendant: ";
  const std::size_t last = finished.out.rfind(prefix);
  ASSERT_NE(last, std::string::npos) << finished.out;
  const std::size_t end = finished.out.find('\n', last);
  EXPECT_EQ(decode_qr(finished.out, data), finished.out.substr(last + prefix.size(), end - last - prefix.size()));
  EXPECT_EQ(finished.out.find("#code="), std::string::npos);
}

TEST(PendantPrintout, NamesTheComputerByTheSystemWithoutAUsableComputerName) {
  TempFolder data;
  data.write("code", "ABCD2345");
  const std::string expected =
      "Mobile pendant: http://" + announce::host_label(platform::system_host_name()) + ".local:46590/pendant\n";
  for (const testing::Environment& environment :
       {testing::Environment{"LANG=C"}, testing::Environment{"LANG=C", "COMPUTERNAME=Poste\xff"}}) {
    const Finished finished = run_hub({"--pendant", "--donnees", data.path().string()}, environment);
    EXPECT_TRUE(finished.out.starts_with(expected)) << environment.back() << "\n" << finished.out;
  }
}

}  // namespace
}  // namespace vemro::hub
