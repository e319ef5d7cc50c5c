// Which CD slot the tools CD goes into, the per-start tools CD, and the application's plan for a
// runner's request.
#include <gtest/gtest.h>

#include "core/runner-control/ToolsISOAttach.h"

namespace kelto {
namespace {

using Paths = std::vector<std::string>;

// Runs tables of inputs through the slot choice, the name test, the per-start decision and the
// request plan, without touching a disk or starting a VM. The plan builds on the slot choice: it
// finds the bundle by path, then carries the attachment with the changed settings and the slot
// number. The per-start decision returns a path or nothing.
TEST(ToolsISOAttachTest, AttachingChoosesTheSlot) {
  const std::string tools = "/isos/kelto-tools.iso";
  struct Case {
    Paths before;
    Paths after;
    int slot;
    bool changed;
  };
  // A product CD already in a slot is replaced there, else the first slot is used if empty, else
  // the second. With a, b and c the second slot is overwritten and the third entry dropped,
  // leaving a and the tools CD. If the same file is already in the list under another spelling of
  // its path, the list stays untouched, third entry included.
  const Case cases[] = {
      {{}, {tools}, 0, true},
      {{"", "/isos/other.iso"}, {tools, "/isos/other.iso"}, 0, true},
      {{"/isos/win11.iso"}, {"/isos/win11.iso", tools}, 1, true},
      {{"/isos/win11.iso", "/old/KELTO-SETUP-D1.ISO"}, {"/isos/win11.iso", tools}, 1, true},
      {{"/old/tavrin-tools.iso", "/isos/x.iso"}, {tools, "/isos/x.iso"}, 0, true},
      {{"/isos/a.iso", "/isos/b.iso", "/isos/c.iso"}, {"/isos/a.iso", tools}, 1, true},
      {{"/isos/win11.iso", "/isos/./kelto-tools.iso"}, {"/isos/win11.iso", "/isos/./kelto-tools.iso"}, 1, false},
      {{"/isos//x/../kelto-tools.iso", "", "/third.iso"}, {"/isos//x/../kelto-tools.iso", "", "/third.iso"}, 0, false},
  };
  for (const auto& c : cases) {
    VMConfig config;
    config.isoPaths = c.before;
    ISOAttachment a = attachingISO(config, tools);
    EXPECT_EQ(a.config.isoPaths, c.after) << c.before.size();
    EXPECT_EQ(a.slot, c.slot);
    EXPECT_EQ(a.changed, c.changed);
  }
}

// Letter case is ignored and only the last path component counts, so a folder named like the CD
// does not match. Setup names may carry a suffix, but the .iso ending is required.
TEST(ToolsISOAttachTest, ProductCDNames) {
  EXPECT_TRUE(ToolsAutoAttach::isToolsISO("/x/KELTO-TOOLS.ISO"));
  EXPECT_TRUE(ToolsAutoAttach::isToolsISO("tavrin-tools.iso"));
  EXPECT_TRUE(ToolsAutoAttach::isToolsISO("/x/kelto-setup-d7-extra.iso"));
  EXPECT_TRUE(ToolsAutoAttach::isToolsISO("/x/Tavrin-Setup.iso"));
  EXPECT_FALSE(ToolsAutoAttach::isToolsISO("/x/kelto-setup.img"));
  EXPECT_FALSE(ToolsAutoAttach::isToolsISO("/kelto-tools.iso/win11.iso"));
  EXPECT_FALSE(ToolsAutoAttach::isToolsISO(""));
}

TEST(ToolsISOAttachTest, PerStartToolsCD) {
  const std::optional<std::string> tools = "/isos/kelto-tools.iso";
  VMConfig config;
  config.autoUpdateTools = true;
  EXPECT_EQ(ToolsAutoAttach::isoPath(config, {{"HV_ISO", "/isos/win11.iso"}}, tools, false), tools);
  // An empty variable counts as not set, so it does not claim the second slot.
  EXPECT_EQ(ToolsAutoAttach::isoPath(config, {{"HV_ISO2", ""}}, tools, false), tools);
  EXPECT_EQ(ToolsAutoAttach::isoPath(config, {{"HV_AGENT", "1"}}, tools, false), tools);
  struct Refusal {
    std::function<void(VMConfig&)> change;
    Environment env;
    std::optional<std::string> iso;
    bool resuming;
  };
  // Each row departs in one point from the accepted setup above. The last one names a tools CD in
  // the first slot, so a second is not added.
  const Refusal refusals[] = {
      {[](VMConfig& c) { c.guestOS = VMGuestOS::linux; }, {}, tools, false},
      {[](VMConfig& c) { c.autoUpdateTools = false; }, {}, tools, false},
      {[](VMConfig&) {}, {}, tools, true},
      {[](VMConfig&) {}, {{"HV_AGENT", "0"}}, tools, false},
      {[](VMConfig&) {}, {}, std::nullopt, false},
      {[](VMConfig&) {}, {{"HV_ISO2", "/mine.iso"}}, tools, false},
      {[](VMConfig&) {}, {{"HV_ISO", "/somewhere/kelto-tools.iso"}}, tools, false},
  };
  // A fresh copy per row keeps one row's change out of the next.
  for (const auto& r : refusals) {
    VMConfig c = config;
    r.change(c);
    EXPECT_FALSE(ToolsAutoAttach::isoPath(c, r.env, r.iso, r.resuming));
  }
}

TEST(ToolsISOAttachTest, PlanFindsTheBundleByStandardizedPath) {
  VMBundle win("/vms/Win.vm", VMConfig());
  win.config.isoPaths = {"/isos/win11.iso"};
  VMBundle other("/vms/Other.vm", VMConfig());
  // The path reduces to /vms/Win.vm once the dots and the last slash are resolved. The wanted
  // bundle stands second in the list, so taking the first would fail.
  auto plan = ToolsISOAttachPlan::plan("/vms/x/../Win.vm/", {other, win}, "/isos/kelto-tools.iso");
  ASSERT_EQ(plan.kind, ToolsISOAttachPlan::Kind::attach);
  EXPECT_EQ(plan.bundle, win);
  EXPECT_EQ(plan.attachment.slot, 1);
  // An unknown bundle is ignored quietly, while a known one without a tools CD fails with a
  // message.
  EXPECT_EQ(ToolsISOAttachPlan::plan("/vms/Nope.vm", {other, win}, "/t.iso").kind, ToolsISOAttachPlan::Kind::ignore);
  auto fail = ToolsISOAttachPlan::plan("/vms/Win.vm", {win}, std::nullopt);
  EXPECT_EQ(fail.kind, ToolsISOAttachPlan::Kind::fail);
  EXPECT_EQ(fail.message, "Tavrin Araçları CD'si bu sürümle birlikte kurulmamış.");
}

}  // namespace
}  // namespace kelto
