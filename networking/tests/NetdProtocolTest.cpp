/*
 * Pins the text protocol between the network helper and its clients: one JSON object per line in
 * each direction. Requests and replies are checked through both parse() and encodedLine(), with
 * exact bytes where the output format matters and exact messages where input is refused. Most
 * tests are tables of inputs with either a value or an error text, so a new rule usually means a
 * new row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "networking/NetdProtocol.h"

using namespace vmnetd;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// When expected is set, error isn't looked at.
struct RequestCase {
  std::string line;
  std::optional<NetdRequest> expected;  // absent: the error below
  std::string error;
};

}  // namespace

TEST(NetdRequest, ParsesAndRejectsRequestLines) {
  // Sets v directly, because the cases need it absent or 0 as well as 1.
  auto req = [](NetdMode m, std::optional<std::string> mac, std::optional<int64_t> v) {
    NetdRequest r;
    r.mode = m;
    r.mac = std::move(mac);
    r.v = v;
    return r;
  };
  // An empty or blank line stands for a default request with version 1, while an object without
  // "v" leaves the version absent. Version 0 is accepted and 2 refused. Mode names are
  // case-sensitive, a MAC keeps the case it came in, and unknown keys are ignored. Broken JSON, a
  // non-object and a value of the wrong type all share one message.
  const std::vector<RequestCase> cases = {
      {"", req(NetdMode::shared, std::nullopt, 1), ""},
      {" \t\r\n ", req(NetdMode::shared, std::nullopt, 1), ""},
      {R"({"v":1})", req(NetdMode::shared, std::nullopt, 1), ""},
      {R"({"mode":"host","v":0})", req(NetdMode::host, std::nullopt, 0), ""},
      {R"({"mode":"host"})", req(NetdMode::host, std::nullopt, std::nullopt), ""},
      {R"({"mode":"shared","mac":"52:54:00:ab:CD:ef","other":[1]})", req(NetdMode::shared, "52:54:00:ab:CD:ef", std::nullopt), ""},
      {R"({"mode":"HOST"})", std::nullopt, "geçersiz mod: HOST (shared|host)"},
      {R"({"mode":"x"})", std::nullopt, "geçersiz mod: x (shared|host)"},
      {R"({"mode":"host","v":2})", std::nullopt, "desteklenmeyen protokol sürümü: 2"},
      {R"({"mac":"52:54:00:ab:cd"})", std::nullopt, "geçersiz MAC: 52:54:00:ab:cd"},
      {R"({"mac":"52:54:00:ab:cd:e"})", std::nullopt, "geçersiz MAC: 52:54:00:ab:cd:e"},
      {R"({"mac":"52:54:00:ab:cd:ef:"})", std::nullopt, "geçersiz MAC: 52:54:00:ab:cd:ef:"},
      {R"({"mac":"52:54:00:ab:cd:eg"})", std::nullopt, "geçersiz MAC: 52:54:00:ab:cd:eg"},
      {"not json", std::nullopt, "istek JSON'u çözülemedi"},
      {"[1,2]", std::nullopt, "istek JSON'u çözülemedi"},
      {R"({"mode":5})", std::nullopt, "istek JSON'u çözülemedi"},
      {R"({"v":"1"})", std::nullopt, "istek JSON'u çözülemedi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.expected) {
      EXPECT_EQ(NetdRequest::parse(bytes(c.line)), *c.expected);
    } else {
      try {
        NetdRequest::parse(bytes(c.line));
        // Reached only if parse() didn't throw; without it, a wrongly accepted line would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const NetdError& e) {
        EXPECT_EQ(e.description(), c.error);
      }
    }
  }
}

TEST(NetdRequest, LengthLimitIsExact) {
  std::string body = R"({"mode":"host"})";
  // The body has 15 bytes, so 4081 spaces bring it to exactly 4096. JSON allows trailing
  // whitespace, which leaves length as the only reason to refuse the longer line.
  std::string atLimit = body + std::string(4096 - body.size(), ' ');
  EXPECT_EQ(NetdRequest::parse(bytes(atLimit)).mode, NetdMode::host);
  try {
    NetdRequest::parse(bytes(atLimit + " "));
    ADD_FAILURE() << "accepted";
  } catch (const NetdError& e) {
    EXPECT_EQ(e.description(), "istek çok uzun (4097 bayt)");
  }
}

TEST(NetdRequest, EncodedLineRoundTripsAndAlwaysCarriesVersion) {
  NetdRequest r(NetdMode::host, "52:54:00:12:34:56");
  auto line = r.encodedLine();
  ASSERT_EQ(line.back(), '\n');
  auto obj = nlohmann::json::parse(text(line));
  EXPECT_EQ(obj, (nlohmann::json{{"mode", "host"}, {"mac", "52:54:00:12:34:56"}, {"v", 1}}));
  // Parsed without its newline, which only ends the line.
  line.pop_back();
  EXPECT_EQ(NetdRequest::parse(line), r);
  // An absent MAC is left out instead of being written as null.
  EXPECT_EQ(text(NetdRequest(NetdMode::shared, std::nullopt).encodedLine()), "{\"mode\":\"shared\",\"v\":1}\n");
}

TEST(NetdReply, EncodesSortedCompactWithEscapedSolidus) {
  NetdReply ok;
  ok.ok = true;
  ok.mode = NetdMode::host;
  ok.start = "192.168.64.1";
  ok.subnet = "255.255.255.0";
  ok.mtu = 1500;
  ok.mac = "aa:bb:cc:dd:ee:ff";
  ok.ntp = "192.168.64.1";
  // Compared byte by byte: keys in alphabetical order, no spaces, one newline at the end.
  EXPECT_EQ(text(ok.encodedLine()),
            "{\"mac\":\"aa:bb:cc:dd:ee:ff\",\"mode\":\"host\",\"mtu\":1500,\"ntp\":\"192.168.64.1\",\"ok\":true,"
            "\"start\":\"192.168.64.1\",\"subnet\":\"255.255.255.0\"}\n");
  // Non-ASCII text stays as raw UTF-8, and unset fields don't appear.
  EXPECT_EQ(text(NetdReply::failure("çok fazla eşzamanlı VM (sınır 32)").encodedLine()),
            "{\"error\":\"çok fazla eşzamanlı VM (sınır 32)\",\"ok\":false}\n");
  // The solidus is escaped although JSON doesn't require it; the parsed value is the same either
  // way.
  EXPECT_EQ(text(NetdReply::failure("a/b").encodedLine()), "{\"error\":\"a\\/b\",\"ok\":false}\n");
  // Invalid UTF-8 cannot be encoded: the fallback line keeps the reply well formed.
  EXPECT_EQ(text(NetdReply::failure("\xff").encodedLine()), "{\"ok\":false}\n");
  auto line = ok.encodedLine();
  line.pop_back();
  EXPECT_EQ(NetdReply::parse(line), ok);
}

TEST(NetdReply, ParseFailuresQuoteAtMost200Bytes) {
  // 26 bytes come before the run of 300 letters and 2 after it, 328 in all. The quoted part is cut
  // at 200 and so ends inside the run. The line is refused because it has no "ok".
  std::string longLine = R"({"mode":"shared","error":")" + std::string(300, 'e') + "\"}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"mode":"shared"})", R"({"mode":"shared"})"},
      {R"({"ok":"yes"})", R"({"ok":"yes"})"},
      {R"({"ok":true,"mode":"bridge"})", R"({"ok":true,"mode":"bridge"})"},
      {R"({"ok":true,"mtu":"big"})", R"({"ok":true,"mtu":"big"})"},
      {longLine, longLine.substr(0, 200)},
  };
  for (const auto& [line, quoted] : cases) {
    SCOPED_TRACE(line);
    try {
      NetdReply::parse(bytes(line));
      ADD_FAILURE() << "accepted";
    } catch (const NetdError& e) {
      EXPECT_EQ(e.description(), "yardımcı yanıtı çözülemedi: " + quoted);
    }
  }
  // Unknown keys are ignored, so a reply with additional fields can still be read.
  EXPECT_EQ(NetdReply::parse(bytes(R"({"ok":false,"error":"x","future":{}})")), NetdReply::failure("x"));
}

TEST(NetdReply, Summary) {
  NetdReply r;
  r.ok = true;
  r.mode = NetdMode::shared;
  r.start = "192.168.64.1";
  r.mtu = 1500;
  // An unset subnet or MAC is shown as a question mark, but a missing NTP server adds nothing to
  // the line.
  EXPECT_EQ(r.summary(), "kelto-netd shared: başlangıç 192.168.64.1 maske ? mtu 1500 vmnet-mac ?");
  r.ntp = "192.168.64.1";
  EXPECT_EQ(r.summary(), "kelto-netd shared: başlangıç 192.168.64.1 maske ? mtu 1500 vmnet-mac ? ntp 192.168.64.1");
  EXPECT_EQ(NetdReply::failure("x").summary(), "kelto-netd hata: x");
  // A default reply counts as a failure, and without an error text the summary falls back to a
  // fixed word.
  EXPECT_EQ(NetdReply{}.summary(), "kelto-netd hata: bilinmiyor");
}

TEST(NetdError, ComparesByText) {
  EXPECT_EQ(NetdError("a"), NetdError("a"));
  EXPECT_FALSE(NetdError("a") == NetdError("b"));
  EXPECT_STREQ(NetdError("ä").what(), "ä");
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  // The replacement character U+FFFD is EF BF BD in UTF-8. In these cases each invalid byte gets
  // its own: C0 80 becomes two and ED A0 80 three, while the valid 'b' after FF is kept.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{'a', 0xC3, 0xA7}, "aç"},
      {{0xFF, 'b'}, "\xEF\xBF\xBD" "b"},
      {{0xC3}, "\xEF\xBF\xBD"},                      // truncated
      {{0xC0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8Lossy(in), out);
}
