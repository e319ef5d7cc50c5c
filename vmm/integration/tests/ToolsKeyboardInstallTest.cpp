#include "vmm/integration/ToolsKeyboardInstall.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using TKI = ToolsKeyboardInstall;
using S = TKI::Step;
S d(uint16_t c) { return S::key(c, true); }
S u(uint16_t c) { return S::key(c, false); }
S z(int ms) { return S::sleep(ms); }
using V = TKI::Steps;

TEST(ToolsKeyboardInstall, Taps) {
  EXPECT_TRUE(TKI::tap({}, 20).empty());
  EXPECT_EQ(TKI::tap({29, 42}, 0), (V{d(29), d(42), u(42), u(29)}));
  EXPECT_EQ(TKI::tap({1, 2}, 20), (V{d(1), z(20), d(2), z(20), u(2), z(20), u(1), z(20)}));
}

TEST(ToolsKeyboardInstall, AltCodes) {
  EXPECT_EQ(TKI::altCode("A"), (V{d(56), d(77), u(77), d(76), u(76), u(56)}));
  EXPECT_EQ(TKI::altCode(" "), (V{d(56), d(81), u(81), d(80), u(80), u(56)}));
  EXPECT_EQ(TKI::altCode("~"), (V{d(56), d(79), u(79), d(80), u(80), d(77), u(77), u(56)}));
  for (std::string bad : {"\xC3\xA9", "\t", "\n", "\r\n", "\x7F", "", "ab"}) EXPECT_FALSE(TKI::altCode(bad)) << bad;
}

TEST(ToolsKeyboardInstall, TypingFollowsTheNumLockState) {
  const V a = {d(56), d(77), u(77), d(76), u(76), u(56)};
  V on = a;
  on.push_back(z(5));
  EXPECT_EQ(TKI::type("A", true, 5), on);
  V off = {d(69), z(20), u(69), z(20), z(150)};
  off.insert(off.end(), a.begin(), a.end());
  for (S s : {z(5), z(100), d(69), z(20), u(69), z(20)}) off.push_back(s);
  EXPECT_EQ(TKI::type("A", false, 5), off);
  EXPECT_FALSE(TKI::type("A", std::nullopt, 5));
  EXPECT_FALSE(TKI::type("a\xC3\xA9", true, 5)) << "one character that cannot be typed spoils the text";
}

TEST(ToolsKeyboardInstall, TypeCommandClearsTheLineFirstAndLimitsTheLength) {
  auto steps = TKI::typeCommand("x", true);
  ASSERT_TRUE(steps);
  const V prefix = {d(107), z(20), u(107), z(20), d(42),  z(20), d(102), z(20), u(102), z(20),
                    u(42),  z(20), d(14),  z(20), u(14),  z(20), z(100)};
  EXPECT_EQ(V(steps->begin(), steps->begin() + long(prefix.size())), prefix);
  EXPECT_TRUE(TKI::typeCommand(std::string(200, 'a'), true));
  EXPECT_FALSE(TKI::typeCommand(std::string(201, 'a'), true));
  EXPECT_FALSE(TKI::typeCommand("x", std::nullopt));
}

TEST(ToolsKeyboardInstall, Sequences) {
  EXPECT_EQ(TKI::openRun(), (V{d(42), z(20), u(42), z(20), z(300), d(125), z(20), d(19), z(20), u(19), z(20), u(125), z(20)}));
  EXPECT_EQ(TKI::submitElevated(), (V{d(29), z(20), d(42), z(20), d(28), z(20), u(28), z(20), u(42), z(20), u(29), z(20)}));
  EXPECT_EQ(TKI::acceptUAC(), (V{d(105), z(20), u(105), z(20), z(400), d(28), z(20), u(28), z(20)}));
  EXPECT_EQ(TKI::cancelRun(), (V{d(1), z(20), u(1), z(20)}));
}

TEST(ToolsKeyboardInstall, CommandLine) {
  const std::string plain = TKI::command(false), gpu = TKI::command(true);
  EXPECT_EQ(plain.size(), 157u);
  EXPECT_EQ(gpu.size(), 161u);
  EXPECT_EQ(plain.substr(plain.size() - 6), "auto}\"");
  EXPECT_EQ(gpu.substr(gpu.size() - 10), "auto gpu}\"");
  EXPECT_EQ(plain.rfind("powershell -w h -c \"Get-Volume|", 0), 0u);
  EXPECT_TRUE(TKI::typeCommand(gpu, false));
}

TEST(ToolsKeyboardInstallPolicy, RulesInOrder) {
  using K = ToolsKeyboardInstallPolicy::Decision::Kind;
  using D = ToolsKeyboardInstallPolicy::Decision;
  const ToolsKeyboardInstallPolicy policy;
  auto ready = [] {
    ToolsKeyboardInstallPolicy::Inputs in;
    in.uptime = 45;
    in.sinceUserInput = 10;
    in.desktopStreak = 3;
    return in;
  };
  EXPECT_EQ(policy.decide({}), (D{K::wait, "açılış sürüyor"}));
  EXPECT_EQ(policy.decide(ready()), (D{K::start, ""}));
  auto in = ready();
  in.windowsGuest = false;
  in.agentConnected = true;
  EXPECT_EQ(policy.decide(in), (D{K::never, "Windows değil"}));
  in = ready();
  in.autoAttempts = 1;
  EXPECT_EQ(policy.decide(in), (D{K::never, "bu araç CD'siyle daha önce denendi"}));
  in.userRequested = true;
  EXPECT_EQ(policy.decide(in), (D{K::start, ""}));
  in = ready();
  in.autoAllowed = false;
  EXPECT_EQ(policy.decide(in), (D{K::never, "otomatik araç kurulumu kapalı"}));
  in = ready();
  in.paused = true;
  in.uptime = 0;
  EXPECT_EQ(policy.decide(in), (D{K::wait, "duraklatıldı/kapanıyor"}));
  in = ready();
  in.sinceUserInput = 9.9;
  EXPECT_EQ(policy.decide(in), (D{K::wait, "kullanıcı yazıyor"}));
  in = ready();
  in.desktopStreak = 2;
  EXPECT_EQ(policy.decide(in), (D{K::wait, "masaüstü bekleniyor"}));
  in = ready();
  in.numLockKnown = false;
  in.attemptedThisBoot = true;
  EXPECT_EQ(policy.decide(in), (D{K::never, "klavye LED durumu okunamıyor (USB klavye yok)"}));
}

TEST(ToolsKeyboardInstallRecord, KeyAttemptsAndJSON) {
  EXPECT_EQ(ToolsKeyboardInstallRecord::isoKeyOf(4096, 1234.9), "4096-1234");
  ToolsKeyboardInstallRecord r{"4096-1234", 1, "gönderildi"};
  EXPECT_EQ(ToolsKeyboardInstallRecord::attempts(r, "4096-1234"), 1);
  EXPECT_EQ(ToolsKeyboardInstallRecord::attempts(r, "4096-9"), 0);
  EXPECT_EQ(ToolsKeyboardInstallRecord::attempts(std::nullopt, "x"), 0);
  EXPECT_EQ(ToolsKeyboardInstallRecord::fromJSON(r.toJSON()), r);
  auto j = r.toJSON();
  j.erase("lastResult");
  EXPECT_FALSE(ToolsKeyboardInstallRecord::fromJSON(j));
}

TEST(ToolsInputShield, WhatTheGuestMustNotSee) {
  using E = ToolsInputShield::Event;
  EXPECT_TRUE(ToolsInputShield::active(true, false, false));
  EXPECT_FALSE(ToolsInputShield::active(false, true, true));
  EXPECT_TRUE(ToolsInputShield::swallows({E::Kind::key, false}, true));
  EXPECT_FALSE(ToolsInputShield::swallows({E::Kind::key, true}, true));
  EXPECT_FALSE(ToolsInputShield::swallows({E::Kind::click}, true));
  EXPECT_TRUE(ToolsInputShield::swallows({E::Kind::pointer}, true));
  EXPECT_TRUE(ToolsInputShield::swallows({E::Kind::flags}, true));
  for (auto k : {E::Kind::key, E::Kind::flags, E::Kind::pointer, E::Kind::click})
    EXPECT_FALSE(ToolsInputShield::swallows({k}, false));
  EXPECT_TRUE(ToolsInputShield::aborts(true, false));
  EXPECT_FALSE(ToolsInputShield::aborts(true, true));
}

TEST(ToolsISOReplies, FirstSuccessWinsAndARefusalWaits) {
  using K = ToolsISOReplies::Action::Kind;
  ToolsISOReplies r;
  EXPECT_EQ(r.received(false, "yok").kind, K::wait);
  EXPECT_EQ(r.received(false, "yine yok").kind, K::ignore);
  auto shown = r.received(true, "takıldı");
  EXPECT_EQ(shown, (ToolsISOReplies::Action{K::show, true, "takıldı", 0}));
  EXPECT_EQ(r.expired(), std::nullopt);

  ToolsISOReplies two;
  EXPECT_EQ(two.received(false, "ilk").seconds, 1.5);
  EXPECT_EQ(two.received(false, "ikinci").kind, K::ignore);
  EXPECT_EQ(two.expired(), "ilk");
  EXPECT_EQ(two.expired(), std::nullopt);
}

}  // namespace
}  // namespace davoz
