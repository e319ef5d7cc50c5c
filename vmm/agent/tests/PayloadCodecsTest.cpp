#include <gtest/gtest.h>

#include "vmm/agent/GameRunMessages.h"
#include "vmm/agent/GuestExecMessages.h"
#include "vmm/agent/NotifyTrayMessages.h"

namespace davoz {
namespace {

using Json = nlohmann::json;
Json obj(const char* text) { return Json::parse(text); }

TEST(GuestExecCodec, RequiredMembersAndNumberRules) {
  struct Case {
    const char* json;
    std::optional<int64_t> id;  // nothing: not an exec at all
  } cases[] = {
      {R"({"id":7,"command":"cmd"})", 7}, {R"({"id":7.0,"command":"cmd"})", 7},
      {R"({"id":7.5,"command":"cmd"})", {}}, {R"({"id":true,"command":"cmd"})", {}},
      {R"({"id":"7","command":"cmd"})", {}}, {R"({"id":7})", {}},
      {R"({"id":1e300,"command":"cmd"})", {}}, {R"({"id":-9.2e18,"command":"cmd"})", -9200000000000000000},
  };
  for (const auto& c : cases) {
    auto m = GuestExecCodec::decode("exec", obj(c.json));
    ASSERT_EQ(m.has_value(), c.id.has_value()) << c.json;
    if (m) {
      EXPECT_EQ(std::get<GuestExecRequest>(m->value).id, *c.id) << c.json;
    }
  }
  auto m = GuestExecCodec::decode("exec", obj(R"({"id":7,"command":"cmd","timeoutMs":true,"args":["a",1,"b"]})"));
  auto r = std::get<GuestExecRequest>(m->value);
  EXPECT_EQ(r.timeoutMs, std::nullopt);
  EXPECT_EQ(r.args, (std::vector<std::string>{"a", "b"}));
  Json out;
  GuestExecCodec::encode(GuestExecMessage{GuestExecRequest{7, "cmd", {}, {}, {}, {}}}, out);
  EXPECT_EQ(out.dump(), R"({"command":"cmd","id":7})");
  out = Json::object();
  GuestExecCodec::encode(GuestExecMessage{GuestExecRequest{1, "c", {"x", "y"}, "sh", {}, 5}}, out);
  EXPECT_EQ(out.dump(), R"({"args":["x","y"],"command":"c","id":1,"shell":"sh","timeoutMs":5})");
}

TEST(GuestExecCodec, ResultDefaults) {
  auto m = GuestExecCodec::decode("exec-result", obj(R"({"id":3,"timedOut":1,"truncated":2})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<GuestExecResult>(m->value),
            (GuestExecResult{3, std::nullopt, "", "", true, false, std::nullopt}));
  EXPECT_FALSE(GuestExecCodec::decode("exec-result", obj(R"({"exitCode":0})")));
  EXPECT_FALSE(GuestExecCodec::decode("ping", obj("{}")));
}

TEST(GameRunCodec, LimitsAndNumbers) {
  auto run = GameRunCodec::decode("run-exe", obj("{}"));
  EXPECT_EQ(std::get<GameRunMessage::Run>(run->value), (GameRunMessage::Run{0, "", "", false, false}));
  std::string longFile(1500, 'f'), args(2048, 'a');
  Json out;
  GameRunCodec::encode(GameRunMessage{GameRunMessage::Run{1, longFile, args, true, false}}, out);
  EXPECT_EQ(out["file"].get<std::string>().size(), 1024u);
  EXPECT_EQ(out["cmdline"].get<std::string>(), args);
  auto back = GameRunCodec::decode("run-exe", out);
  EXPECT_EQ(std::get<GameRunMessage::Run>(back->value).file, std::string(1024, 'f'));
  out = Json::object();
  GameRunCodec::encode(GameRunMessage{GameRunMessage::Run{1, "a", "", false, false}}, out);
  EXPECT_FALSE(out.contains("cmdline"));

  struct Case {
    const char* json;
    int64_t seq;
    GameRunState state;
    std::optional<int64_t> pid;
  } cases[] = {
      {R"({"seq":3.9,"state":"exited","pid":12})", 3, GameRunState::exited, 12},
      {R"({"seq":1e16,"state":"Started"})", 0, GameRunState::other, {}},
      {R"({"seq":true,"pid":"12"})", 1, GameRunState::other, {}},
  };
  for (const auto& c : cases) {
    auto s = std::get<GameRunMessage::Status>(GameRunCodec::decode("run-exe-status", obj(c.json))->value);
    EXPECT_EQ(s.seq, c.seq) << c.json;
    EXPECT_EQ(s.state, c.state) << c.json;
    EXPECT_EQ(s.pid, c.pid) << c.json;
  }
  EXPECT_EQ(parseGameRunState("weird"), std::nullopt);
  EXPECT_EQ(gameRunStateFromWire(""), GameRunState::other);
  EXPECT_EQ(allGameRunStates().size(), 6u);
}

TEST(NotifyTrayCodec, TrayItemsRules) {
  auto items = [](const Json& j) {
    return std::get<NotifyTrayMessage::TrayItems>(NotifyTrayCodec::decode("tray-items", j)->value);
  };
  EXPECT_EQ(items(obj(R"({"seq":7})")), (NotifyTrayMessage::TrayItems{7, {}}));
  EXPECT_EQ(items(obj(R"({"items":[]})")).seq, 0);
  Json seventy = {{"items", Json::array()}};
  for (int i = 0; i < 70; ++i)
    seventy["items"].push_back(i < 10 ? Json{{"tip", "x"}} : Json{{"id", i}, {"tip", "x"}});
  EXPECT_EQ(items(seventy).items.size(), 54u);
  for (auto& e : seventy["items"]) e["id"] = 1;
  EXPECT_EQ(items(seventy).items.size(), 64u);
  struct Ovf {
    Json value;
    bool overflow;
  } ovf[] = {{1, true}, {true, true}, {"1", false}, {2, false}, {false, false}, {1.0, true}};
  for (const auto& o : ovf) {
    Json j = {{"items", {{{"id", 1}, {"ovf", o.value}}}}};
    EXPECT_EQ(items(j).items.at(0).overflow, o.overflow) << o.value.dump();
  }
}

TEST(NotifyTrayCodec, IdRuleRejectsMessages) {
  struct Case {
    Json id;
    std::optional<int64_t> value;
  } cases[] = {{12.0, 12}, {3.9, 3}, {-5, -5}, {true, {}}, {"12", {}}, {1e16, {}}};
  for (const auto& c : cases) {
    for (const char* type : {"notify-toast", "notify-activate", "tray-click"}) {
      Json j = {{"id", c.id}};
      auto m = NotifyTrayCodec::decode(type, j);
      EXPECT_EQ(m.has_value(), c.value.has_value()) << type << " " << c.id.dump();
    }
  }
  auto click = NotifyTrayCodec::decode("tray-click", obj(R"({"id":1})"));
  EXPECT_EQ(std::get<NotifyTrayMessage::TrayClick>(click->value).button, GuestTrayButton::left);
  EXPECT_FALSE(NotifyTrayCodec::decode("tray-click", obj(R"({"id":1,"button":"middle"})")));
  auto sub = NotifyTrayCodec::decode("notify-subscribe", obj(R"({"enabled":"yes"})"));
  EXPECT_EQ(sub, (NotifyTrayMessage{NotifyTrayMessage::NotifySubscribe{false}}));
}

TEST(NotifyTrayCodec, ToastTextsAndEncoding) {
  std::string body(2000, 'b'), aumid(3000, 'a');
  Json j = {{"id", 1}, {"app", "A"}, {"title", "T"}, {"body", body}, {"aumid", aumid}};
  auto t = std::get<NotifyTrayMessage::NotifyToast>(NotifyTrayCodec::decode("notify-toast", j)->value).toast;
  EXPECT_EQ(t.body.size(), 1024u);
  EXPECT_EQ(t.aumid, aumid);
  Json out;
  NotifyTrayCodec::encode(NotifyTrayMessage{NotifyTrayMessage::NotifyToast{{1, "A", {}, "T", "B", {}}}}, out);
  EXPECT_EQ(out.dump(), R"({"app":"A","body":"B","id":1,"title":"T"})");
  out = Json::object();
  NotifyTrayMessage items{NotifyTrayMessage::TrayItems{3, {{1, "tip", "P", false}, {2, "t2", {}, true}}}};
  NotifyTrayCodec::encode(items, out);
  EXPECT_EQ(out.dump(), R"({"items":[{"id":1,"png":"P","tip":"tip"},{"id":2,"ovf":true,"tip":"t2"}],"seq":3})");
  EXPECT_EQ(NotifyTrayCodec::decode(items.type(), out), items);
}

}  // namespace
}  // namespace davoz
