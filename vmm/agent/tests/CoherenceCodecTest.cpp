/*
 * Fixes how JSON from the guest becomes typed windows, settings, apps and coherence messages, and
 * how these are written back. The GuestWindowModel tests hand parsed JSON straight to
 * GuestWindowJSON; the CoherenceCodec tests go through decodeCoherence, or through AgentCodec for
 * whole payloads. Reading is tolerant: a member of the wrong type falls back to a default or
 * counts as absent, and entries lacking a required member are dropped. No state carries over
 * between reads.
 */
#include "vmm/agent/CoherenceCodec.h"

#include <gtest/gtest.h>

#include "vmm/agent/AgentCodec.h"

namespace davoz {
namespace {

using Json = nlohmann::json;
using M = AgentMessage;

// Json::parse throws on malformed text, so a broken literal fails the test instead of reading as
// an empty list.
GuestWindowList windows(const char* json) {
  return GuestWindowJSON::readWindowList(Json::parse(json));
}

TEST(GuestWindowModel, WindowEntriesAndTheirFallbacks) {
  // Of the four entries, the first has no id and the last is not an object, so two remain.
  auto l = windows(R"({"windows":[{"x":1},{"id":7,"w":-5,"h":12.9,"title":3,"state":"Maximized",
      "kind":"dialog","fs":1,"top":1,"ntf":true},{"id":8,"w":"12","z":0,"state":"minimized",
      "kind":"popup","fs":true,"top":false,"owner":7,"proc":"x.exe"}, 5]})");
  ASSERT_EQ(l.windows.size(), 2u);
  const auto& a = l.windows[0];
  EXPECT_EQ(a.id, 7);
  // The window with id 7 stands at index 1 of the JSON array and gives no z of its own, so it gets
  // 1 even though it is the first one kept.
  EXPECT_EQ(a.z, 1);  // its own array position, skipped entries counted
  // Negative sizes become 0, and the height 12.9 below is cut to 12.
  EXPECT_EQ(a.width, 0);
  EXPECT_EQ(a.height, 12);
  EXPECT_EQ(a.title, "");
  // Names must match exactly: "Maximized" falls back to normal, and the unlisted kind "dialog" to
  // app.
  EXPECT_EQ(a.state, GuestWindowState::normal);
  EXPECT_EQ(a.kind, GuestWindowKind::app);
  // fs and top take JSON booleans and not the number 1, unlike enabled and ack in the message
  // tests below.
  EXPECT_FALSE(a.fullscreen);
  EXPECT_EQ(a.topmost, std::nullopt);
  EXPECT_TRUE(a.notification);
  const auto& b = l.windows[1];
  EXPECT_EQ(b.width, 0);
  EXPECT_EQ(b.z, 0);
  EXPECT_EQ(b.state, GuestWindowState::minimized);
  EXPECT_EQ(b.kind, GuestWindowKind::popup);
  EXPECT_TRUE(b.fullscreen);
  // Three states: an explicit false differs from the absent value seen in the first window.
  EXPECT_EQ(b.topmost, false);
  EXPECT_EQ(b.owner, 7);
  EXPECT_EQ(b.process, "x.exe");
}

TEST(GuestWindowModel, RectangleListForms) {
  // Row 1: a single card is not enough for a list, but an empty cap or tb is a present, empty
  // list. Row 2: two cards are enough. Row 3: a card of width 0 voids all cards, cbb without efb
  // gives no dwm, and a string voids tb. Row 4: a cap of zero size is refused, and 6 numbers do
  // not divide into rectangles of 4.
  struct Case {
    const char* json;
    bool cards, caption, taskbars, dwm;
    size_t taskbarCount;
  } cases[] = {
      {R"({"windows":[{"id":1,"cards":[0,0,1,1],"cap":[],"efb":[0,0,9,9]}],"tb":[]})", false, true, true, true, 0},
      {R"({"windows":[{"id":1,"cards":[0,0,1,1,2,2,3,3]}],"tb":[0,0,-1,-1]})", true, false, true, false, 1},
      {R"({"windows":[{"id":1,"cards":[0,0,0,1,2,2,3,3],"cbb":[0,0,1,1]}],"tb":[0,0,1,"1"]})", false, false, false, false, 0},
      {R"({"windows":[{"id":1,"efb":[0,0,1,1],"cap":[0,0,0,0]}],"tb":[1,2,3,4,5,6]})", false, false, false, true, 0},
  };
  for (const auto& c : cases) {
    auto l = windows(c.json);
    const auto& w = l.windows.at(0);
    EXPECT_EQ(w.cards.has_value(), c.cards) << c.json;
    EXPECT_EQ(w.dwm.has_value(), c.dwm) << c.json;
    // The caption lives inside dwm, so it can be checked only when dwm is present.
    if (w.dwm) {
      EXPECT_EQ(w.dwm->caption.has_value(), c.caption) << c.json;
    }
    EXPECT_EQ(l.taskbars.has_value(), c.taskbars) << c.json;
    if (l.taskbars) {
      EXPECT_EQ(l.taskbars->size(), c.taskbarCount) << c.json;
    }
  }
  Json cards = Json::array();
  // 132 numbers make 33 rectangles, which is more than a card list may hold.
  for (int i = 0; i < 132; ++i) cards.push_back(1);
  EXPECT_FALSE(GuestWindowJSON::readWindowList(Json{{"windows", {{{"id", 1}, {"cards", cards}}}}})
                   .windows[0].cards);
  // Taskbar rectangles with negative sizes are kept and set to 0, whereas a card without area
  // voids its list.
  EXPECT_EQ(windows(R"({"tb":[0,0,-1,-1]})").taskbars->at(0), (CoherencePixelRect{0, 0, 0, 0}));
}

TEST(GuestWindowModel, IntegerBoundsAndDpi) {
  // Up to 2^53, about 9.007e15, a double holds every integer exactly. 9e15 lies below that and is
  // kept; 9.1e15 lies above and reads as 0.
  EXPECT_EQ(windows(R"({"seq":9e15})").seq, 9000000000000000);
  EXPECT_EQ(windows(R"({"seq":9.1e15})").seq, 0);
  // Cut towards zero, so -2.7 gives -2 and not -3.
  EXPECT_EQ(windows(R"({"seq":-2.7})").seq, -2);
  EXPECT_EQ(windows(R"({"dpi":0})").dpi, std::nullopt);
  EXPECT_EQ(windows(R"({"dpi":125})").dpi, 125);
}

TEST(GuestWindowModel, ConfigurationObject) {
  auto c = GuestWindowJSON::readConfig(Json::parse(R"({"l":-3,"t":20000})"));
  // Insets are limited to 0 through 16384: -3 becomes 0 and 20000 becomes 16384.
  EXPECT_EQ(c.insets, (CoherenceInsets{0, 16384, 0, 0}));
  EXPECT_TRUE(c.detectFullscreen);
  EXPECT_FALSE(c.showTaskbar);
  // A screen takes 8 numbers, two rectangles of 4. Of the 28 here, the first group is kept, the
  // second is dropped for its -1, the third has its width 20000 limited to 16384, and the last 4
  // numbers make no full group.
  auto s = GuestWindowJSON::readConfig(
      Json::parse(R"({"scr":[0,0,100,100,0,0,100,90, -1,0,5,5,0,0,5,5, 0,0,20000,10,0,0,10,10, 1,2,3,4]})"));
  ASSERT_EQ(s.screens.size(), 2u);
  EXPECT_EQ(s.screens[1].frame.width, 16384);
  Json big = Json::array();
  // 136 numbers describe 17 screens; the list stops at 16.
  for (int i = 0; i < 136; ++i) big.push_back(10);
  EXPECT_EQ(GuestWindowJSON::readConfig(Json{{"scr", big}}).screens.size(), 16u);
  Json twelve = Json::array();
  // 12 numbers hold one full screen and 4 left over, which are ignored.
  for (int i = 0; i < 12; ++i) twelve.push_back(10);
  EXPECT_EQ(GuestWindowJSON::readConfig(Json{{"scr", twelve}}).screens.size(), 1u);
  // With no screens, the scr key is left out.
  EXPECT_EQ(GuestWindowJSON::writeConfig({}).dump(), R"({"b":0,"fs":true,"l":0,"r":0,"t":0,"taskbar":false})");
}

TEST(GuestWindowModel, AppsAndRectangleHelpers) {
  auto a = GuestWindowJSON::readApp(Json::parse(R"({"name":"N","target":"T","exts":["txt",3]})"));
  // A wrong element is skipped, but exts that is not an array counts as absent, and an app without
  // a target is refused.
  EXPECT_EQ(a->exts, (std::vector<std::string>{"txt"}));
  EXPECT_EQ(GuestWindowJSON::readApp(Json::parse(R"({"name":"N","target":"T","exts":"txt"})"))->exts,
            std::nullopt);
  EXPECT_FALSE(GuestWindowJSON::readApp(Json::parse(R"({"name":"N"})")));
  CoherencePixelRect r{0, 0, 10, 10};
  // The rectangles merely touch at x = 10, so they share no area. The next pair shares 5 to 10 on
  // both axes, 5 * 5 = 25.
  EXPECT_EQ(r.overlap({10, 0, 5, 5}), 0);
  EXPECT_EQ(r.overlap({5, 5, 10, 10}), 25);
  // The second argument is a tolerance for each side: -2 to 12 exceeds 0 to 10 by exactly 2, while
  // a left edge at -3 is 3 outside.
  EXPECT_TRUE(r.covers({-2, -2, 14, 14}, 2));
  EXPECT_FALSE(r.covers({-3, 0, 5, 5}, 2));
}

TEST(CoherenceCodec, MessageDecodingRules) {
  auto decode = [](const char* type, const char* json) { return decodeCoherence(type, Json::parse(json)); };
  for (const char* action : {R"({})", R"({"action":5})", R"({"action":"Focus"})"})
    EXPECT_EQ(decode("window-cmd", action), (M{M::Unknown{"window-cmd"}})) << action;
  // As a number, ack counts as true for 1 but not for 2. A missing id reads as 0 here, although
  // coh-flash refuses to do without one.
  auto cmd = decode("window-cmd", R"({"action":"move","ack":1})")->get<M::WindowCommand>()->command;
  EXPECT_EQ(cmd.id, 0);
  EXPECT_TRUE(cmd.ack);
  EXPECT_FALSE(decode("window-cmd", R"({"action":"move","ack":2})")->get<M::WindowCommand>()->command.ack);
  EXPECT_EQ(decode("coherence", R"({"enabled":1})"), (M{M::Coherence{true}}));
  EXPECT_EQ(decode("coherence", R"({"enabled":"1"})"), (M{M::Coherence{false}}));
  EXPECT_EQ(decode("coherence", R"({"enabled":0})"), (M{M::Coherence{false}}));
  EXPECT_EQ(decode("coherence", "{}"), (M{M::Coherence{false}}));
  EXPECT_FALSE(decode("window-cmd", R"({"action":"close"})")->get<M::WindowCommand>()->command.ack);
  using C = CoherenceExtMessage;
  // A missing enabled means true for a flash but false for the coherence message above.
  EXPECT_EQ(decode("coh-flash", R"({"id":3})"), (M{M::CohExt{C{C::Flash{3, true}}}}));
  EXPECT_EQ(decode("coh-flash", R"({"id":3,"enabled":false})"), (M{M::CohExt{C{C::Flash{3, false}}}}));
  EXPECT_EQ(decode("coh-flash", R"({"id":"3"})"), (M{M::Unknown{"coh-flash"}}));
  EXPECT_EQ(decode("coh-new-window", R"({})"), (M{M::Unknown{"coh-new-window"}}));
  EXPECT_EQ(decode("coh-fail", R"({"code":"x","detail":"d"})"), (M{M::CohExt{C{C::Fail{"", "d"}}}}));
  EXPECT_EQ(decode("app-icon-request", "{}"), (M{M::AppIconRequest{"", 256}}));
  EXPECT_EQ(decode("app-icon", "{}"), (M{M::AppIcon{"", 0, ""}}));
  // An empty result says that the type is not one of this codec's, whereas Unknown is a recognised
  // type with unusable members.
  EXPECT_EQ(decode("Coherence", "{}"), std::nullopt);
}

TEST(CoherenceCodec, EncodingRoundTripsThroughTheAgentCodec) {
  using C = CoherenceExtMessage;
  GuestWindowInfo w;
  w.id = 4;
  w.width = 100;
  w.height = 50;
  w.title = "Belge — Not Defteri";
  // Two rectangles are the least that survives the round trip, since a list of one is read back as
  // absent.
  w.cards = std::vector<CoherencePixelRect>{{0, 0, 5, 5}, {5, 5, 5, 5}};
  // The empty last list checks that a present but empty value does not come back as absent.
  w.dwm = GuestWindowDWM{{1, 2, 3, 4}, CoherencePixelRect{0, 0, 1, 1}, std::vector<CoherencePixelRect>{}};
  w.topmost = true;
  // Of the optional positions only x is set, so the JSON below must carry x alone; the false ack
  // is left out as well.
  GuestWindowCommand only{9, GuestWindowAction::move, 10, std::nullopt, std::nullopt, std::nullopt, false};
  CoherenceGuestConfig cfg{{1, 2, 3, 4}, true, false, {{{0, 0, 800, 600}, {0, 0, 800, 560}}}, true};
  std::vector<M> messages = {
      M{M::Coherence{true}},
      M{M::Windows{GuestWindowList{3, 800, 600, 4, {w}, std::vector<CoherencePixelRect>{{0, 560, 800, 40}}, std::nullopt, 150}}},
      M{M::WindowIcon{4, "iVBOR"}},
      M{M::WindowCommand{only}},
      M{M::Apps{{GuestApp{"Not Defteri", "notepad.exe", std::nullopt, std::vector<std::string>{"txt"}}}}},
      M{M::Launch{"notepad.exe", "C:\\a.txt"}},
      M{M::OpenOnHost{"Z:\\x"}},
      M{M::Status{"coh-caps", "a,b"}},
      M{M::CohExt{C{C::Config{cfg}}}},
      M{M::CohExt{C{C::Fail{"E1", "d"}}}},
      M{M::CohExt{C{C::NewWindow{12}}}},
      M{M::CohExt{C{C::Flash{7, false}}}},
      M{M::AppIconRequest{"notepad.exe", 64}},
      M{M::AppIcon{"notepad.exe", 32, "iVBOR"}},
      M{M::Launch{"calc.exe", std::nullopt}},
      M{M::AppsRequest{}},
  };
  for (const auto& m : messages) {
    auto bytes = AgentCodec::encodeJSON(m);
    EXPECT_EQ(AgentCodec::decodeJSON(bytes), m) << std::string(bytes.begin(), bytes.end());
  }
  auto cmdJson = AgentCodec::encodeJSON(M{M::WindowCommand{only}});
  EXPECT_EQ(std::string(cmdJson.begin(), cmdJson.end()),
            R"({"action":"move","id":9,"type":"window-cmd","x":10})");
  auto written = [](const M& m) {
    auto bytes = AgentCodec::encodeJSON(m);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(written(M{M::AppsRequest{}}), R"({"type":"apps-request"})");
  // Here false has to be written, because a flash without enabled would be read back as true.
  EXPECT_EQ(written(M{M::CohExt{C{C::Flash{7, false}}}}), R"({"enabled":false,"id":7,"type":"coh-flash"})");
  EXPECT_EQ(written(M{M::Launch{"calc.exe", std::nullopt}}), R"({"target":"calc.exe","type":"launch"})");
}

}  // namespace
}  // namespace davoz
