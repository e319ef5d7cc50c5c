#include <gtest/gtest.h>

#include "vmm/agent/URLSchemeMessages.h"
#include "vmm/agent/UpdateGuardMessages.h"

namespace davoz {
namespace {

using Json = nlohmann::json;
using U = URLSchemeMessage;
using G = UpdateGuardMessage;

TEST(URLSchemeCodec, LimitsOnBothSides) {
  std::string atLimit(URLSchemeCodec::maxText, 'x');
  auto s = std::get<U::Schemes>(URLSchemeCodec::decode("url-schemes", Json{{"text", atLimit + "y"}})->value);
  EXPECT_EQ(s.text, atLimit);
  EXPECT_TRUE(s.truncated);
  s = std::get<U::Schemes>(URLSchemeCodec::decode("url-schemes", Json{{"text", atLimit}})->value);
  EXPECT_FALSE(s.truncated);
  Json out;
  URLSchemeCodec::encode(U{U::Schemes{1, "short", false}}, out);
  EXPECT_EQ(out.dump(), R"({"seq":1,"text":"short"})");
  std::string longURL(URLSchemeCodec::maxURL + 1, 'u');
  auto o = std::get<U::Open>(URLSchemeCodec::decode("open-url", Json{{"url", longURL}})->value);
  EXPECT_EQ(o.url, "");
  out = Json::object();
  URLSchemeCodec::encode(U{U::Open{2, longURL}}, out);
  EXPECT_EQ(out["url"], "");
}

TEST(URLSchemeCodec, StatusReading) {
  struct Case {
    Json json;
    URLOpenState state;
    std::optional<int64_t> code;
    int64_t seq;
  } cases[] = {
      {{{"state", "opened"}, {"code", 3.9}, {"seq", 5}}, URLOpenState::opened, 3, 5},
      {{{"state", "Opened"}, {"code", -3.9}}, URLOpenState::other, -3, 0},
      {{{"code", "1"}, {"seq", true}}, URLOpenState::other, std::nullopt, 1},
      {{{"state", "nope"}, {"code", 1e16}}, URLOpenState::other, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto m = std::get<U::OpenStatus>(URLSchemeCodec::decode("open-url-status", c.json)->value);
    EXPECT_EQ(m.state, c.state) << c.json.dump();
    EXPECT_EQ(m.code, c.code) << c.json.dump();
    EXPECT_EQ(m.seq, c.seq) << c.json.dump();
  }
  Json out;
  URLSchemeCodec::encode(U{U::OpenStatus{1, URLOpenState::failed, std::nullopt, "d"}}, out);
  EXPECT_EQ(out.dump(), R"({"detail":"d","seq":1,"state":"failed"})");
  EXPECT_FALSE(URLSchemeCodec::decode("URL-SCHEMES", Json::object()));
  EXPECT_EQ(urlOpenStateFromWire("unregistered"), URLOpenState::unregistered);
  EXPECT_EQ(parseURLOpenState("x"), std::nullopt);
}

TEST(UpdateGuardCodec, ReadingAndLimits) {
  auto pending = [](const Json& j) { return std::get<G::Pending>(UpdateGuardCodec::decode("update-pending", j)->value); };
  EXPECT_EQ(pending(Json::object()).phase, UpdatePhase::other);
  EXPECT_EQ(pending(Json{{"phase", "reboot-pending"}}).phase, UpdatePhase::rebootPending);
  EXPECT_EQ(pending(Json{{"phase", "Install"}}).phase, UpdatePhase::other);
  struct Seq {
    Json value;
    int64_t seq;
  } seqs[] = {{42.9, 42}, {-3, -3}, {1e16, 0}, {"12", 0}, {true, 0}};
  for (const auto& s : seqs) EXPECT_EQ(pending(Json{{"seq", s.value}}).seq, s.seq) << s.value.dump();
  auto ack = [](const Json& j) { return std::get<G::Ack>(UpdateGuardCodec::decode("update-guard-ack", j)->value); };
  EXPECT_TRUE(ack(Json{{"ok", 1}}).ok);
  EXPECT_FALSE(ack(Json{{"ok", 0}}).ok);
  EXPECT_FALSE(ack(Json{{"ok", "true"}}).ok);
  EXPECT_FALSE(ack(Json::object()).ok);
  std::string d600(600, 'd');
  EXPECT_EQ(pending(Json{{"detail", d600}}).detail.size(), 512u);
  Json out;
  UpdateGuardCodec::encode(G{G::Ack{1, false, "", d600}}, out);
  EXPECT_EQ(out["name"], "");
  EXPECT_EQ(out["detail"].get<std::string>().size(), 512u);
  EXPECT_FALSE(UpdateGuardCodec::decode("", Json::object()));
  G m{G::Pending{UpdatePhase::download, "KB5030211", 7}};
  out = Json::object();
  UpdateGuardCodec::encode(m, out);
  EXPECT_EQ(UpdateGuardCodec::decode(m.type(), out), m);
  EXPECT_EQ(title(UpdatePhase::rebootPending), "güncelleme yeniden başlatma bekliyor");
}

}  // namespace
}  // namespace davoz
