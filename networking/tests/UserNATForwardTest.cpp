#include <gtest/gtest.h>

#include "networking/UserNATForward.h"
#include "networking/UserNet.h"

using namespace vmnetd;
using F = UserNATForward;
using UserNet::ip;

namespace {

std::string formatError(const std::string& text) {
  return "port yönlendirme geçersiz: '" + text + "' (biçim: tcp|udp:[mac_ip:]mac_port:konuk_port, ör. tcp:2222:22)";
}

}  // namespace

TEST(UserNATForward, ParseRule) {
  struct Case {
    std::string text;
    std::optional<F> rule;
  };
  const std::vector<Case> cases = {
      {"tcp:2222:22", F(F::Proto::tcp, ip(127, 0, 0, 1), 2222, 22)},
      {"tcp:0.0.0.0:2222:22", F(F::Proto::tcp, 0, 2222, 22)},
      {" TCP : 2222 :\t22 ", F(F::Proto::tcp, ip(127, 0, 0, 1), 2222, 22)},
      {"udp:0.0.0.0:5353:53", F(F::Proto::udp, 0, 5353, 53)},
      {"udp:+8080:+80", F(F::Proto::udp, ip(127, 0, 0, 1), 8080, 80)},
      {"tcp:2222", std::nullopt},
      {"sctp:2222:22", std::nullopt},
      {"tcp:1.2.3:2222:22", std::nullopt},
      {"tcp:0:22", std::nullopt},
      {"tcp:70000:22", std::nullopt},
      {"tcp:2222:-1", std::nullopt},
      {"tcp:2222:22:1:2", std::nullopt},
      {"tcp::22", std::nullopt},
      // Pasted blanks beyond ASCII are blanks too; a newline inside a rule is not.
      {"tcp:\u00a02222\u3000:22\u2009", F(F::Proto::tcp, ip(127, 0, 0, 1), 2222, 22)},
      {"tcp:2222\n:22", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      F r = F::parseRule(c.text);
      ASSERT_TRUE(c.rule.has_value()) << "accepted";
      EXPECT_EQ(r, *c.rule);
    } catch (const NetdError& e) {
      EXPECT_FALSE(c.rule.has_value());
      EXPECT_EQ(e.description(), formatError(c.text));
    }
  }
  EXPECT_EQ(F::parseRule("tcp:2222:22").description(), "tcp:2222:22");
  EXPECT_EQ(F::parseRule("udp:0.0.0.0:5353:53").description(), "udp:0.0.0.0:5353:53");
}

TEST(UserNATForward, ParseListWithDuplicates) {
  auto r = F::parse("tcp:2222:22, tcp:0.0.0.0:2222:23");
  EXPECT_EQ(r.rules, std::vector<F>{F(F::Proto::tcp, ip(127, 0, 0, 1), 2222, 22)});
  EXPECT_EQ(r.errors, std::vector<std::string>{"port yönlendirme yineleniyor: tcp Mac portu 2222"});
  EXPECT_EQ(F::parse("tcp:2222:22 udp:2222:22").rules.size(), 2u);
  EXPECT_EQ(F::parse("tcp:127.0.0.1:8080:80;tcp:192.168.1.5:8080:80").rules.size(), 2u);
  EXPECT_EQ(F::parse("tcp:2222:22\u00a0udp:5353:53\u2028tcp:8080:80").rules.size(), 3u);
  EXPECT_TRUE(F::parse("tcp:2222:22\u00a0udp:5353:53\u2028tcp:8080:80").errors.empty());
  auto mixed = F::parse("\n tcp:1:2 ;; bad\ttcp:3:4\n");
  EXPECT_EQ(mixed.rules.size(), 2u);
  EXPECT_EQ(mixed.errors, std::vector<std::string>{formatError("bad")});
  EXPECT_EQ(F::validationError("tcp:1:2 bad"), formatError("bad"));
  EXPECT_EQ(F::validationError(""), std::nullopt);
  EXPECT_TRUE(F::parse("").rules.empty());
}

TEST(UserNATLoopback, Policies) {
  using L = UserNATLoopback;
  const std::vector<std::pair<std::string, L>> cases = {
      {" ALL ", L::all()},     {"Hepsi", L::all()},     {"1", L::all()},   {"", L::off()},
      {"No", L::off()},        {"kapalı", L::off()},    {"0", L::off()},   {" , ;", L::off()},
      {"8080; 5432 ,5432", L::only({5432, 8080})}, {"TÜMÜ", L::all()},  {"Tümü", L::all()},
      {"KAPALı", L::off()},    {"\u00a0ALL\u3000", L::all()}, {"\u2028off\u0085", L::off()},
  };
  for (const auto& [text, policy] : cases) EXPECT_EQ(L::parse(text), policy) << text;
  EXPECT_EQ(L::parse("8080; 5432 ,5432").description(), "5432,8080");
  for (const auto& [text, policy] : cases) EXPECT_EQ(L::parse(policy.description()), policy) << text;
  EXPECT_EQ(L::validationError("80,abc"),
            "Mac'in yerel servislerine erişim: 'abc' geçerli bir port değil (off, all ya da ör. 5432,8080)");
  EXPECT_EQ(L::validationError("0,80"),
            "Mac'in yerel servislerine erişim: '0' geçerli bir port değil (off, all ya da ör. 5432,8080)");
  EXPECT_EQ(L::validationError("65536"),
            "Mac'in yerel servislerine erişim: '65536' geçerli bir port değil (off, all ya da ör. 5432,8080)");
  EXPECT_TRUE(L::only({5432}).allows(5432));
  EXPECT_FALSE(L::only({5432}).allows(80));
  EXPECT_TRUE(L::all().allows(1));
  EXPECT_FALSE(L::off().allows(1));
}
