// The 2D command interpreter both virtio GPUs share, against a recording target: which
// commands it answers, the checks before any hook runs, and what the hooks are told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmm/display/virtiogpu/Commands2D.h"
#include "vmm/gpu3d/GPUProtocol.h"
#include "vmm/testsupport/GuestRAM.h"

namespace davoz::gpu {
namespace {

using Words = std::vector<uint32_t>;

// A request: the 24-byte header with `type`, then 32-bit fields.
std::vector<uint8_t> request(uint32_t type, const Words& fields = {}) {
  // The zeroed header leaves the flags and the fence at 0, so these requests ask for no fence.
  std::vector<uint8_t> out(sizeof(CtrlHeader), 0);
  putField<uint32_t>(out, 0, type);
  for (uint32_t v : fields) {
    // Growing by four bytes and writing at the new end puts field n at offset 24 + 4n. In
    // SET_SCANOUT {x, y, w, h, scan-out, resource} the resource ID therefore lands at 24 + 20 =
    // 44.
    out.resize(out.size() + 4);
    putField<uint32_t>(out, out.size() - 4, v);
  }
  return out;
}

// Stands in for a device. The resource table is real, while the hooks only append a text line to
// `calls`, so a test can compare exactly what the interpreter told the target and in which order.
struct Target : Commands2DTarget {
  testsupport::FakeGuestRAM memory{0x4000'0000, 0x10000};
  Resources2D table;
  DisplayInfo info{1024, 768, true};
  uint32_t shown = 0;
  std::vector<std::string> calls;
  // The answer to idTakenElsewhere for every ID; set it to act as if another table already owned
  // the ID.
  bool blobIDs = false;

  Resources2D& resources2D() override { return table; }
  GuestMemory& guestMemory() override { return memory; }
  DisplayInfo displayInfo() override { return info; }
  uint32_t scanoutResource() override { return shown; }
  void setScanout(uint32_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h) override {
    // Stored because scanoutResource() hands it back: the interpreter learns from it which
    // resource is shown, and the unref test depends on that.
    shown = id;
    calls.push_back("scanout " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                    std::to_string(w) + "x" + std::to_string(h));
  }
  void flushed(uint32_t id, uint32_t x, uint32_t y, uint32_t w, uint32_t h) override {
    calls.push_back("flush " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                    std::to_string(w) + "x" + std::to_string(h));
  }
  bool idTakenElsewhere(uint32_t) override { return blobIDs; }

  // An unanswered request becomes 0, which is not a virtio-gpu response type, so it can't be
  // mistaken for a reply.
  uint32_t run(const std::vector<uint8_t>& req) {
    auto answer = execute2D(req, *this);
    return answer ? answer->type : 0;
  }
};

TEST(Commands2D, AnswersOnlyThe2DSetAndNeverReadsPastAShortRequest) {
  Target t;
  EXPECT_FALSE(execute2D(std::vector<uint8_t>(23, 0), t)) << "shorter than the header";
  EXPECT_FALSE(execute2D(request(GET_EDID), t)) << "EDID stays with the device";
  EXPECT_FALSE(execute2D(request(RESOURCE_CREATE_BLOB), t));
  // Each 2D command cut just after its header is refused without a hook call.
  for (uint32_t type : {RESOURCE_CREATE_2D, RESOURCE_UNREF, SET_SCANOUT, RESOURCE_FLUSH, TRANSFER_TO_HOST_2D,
                        RESOURCE_ATTACH_BACKING, RESOURCE_DETACH_BACKING}) {
    // The fields would start at byte 24, exactly where this request ends, so a handler has to
    // compare lengths before it reads the first one.
    EXPECT_EQ(t.run(request(type)), ERR_UNSPEC) << std::hex << type;
  }
  EXPECT_TRUE(t.calls.empty());
}

// The reply has one 24-byte entry per possible scan-out, whether it exists or not. Within an entry
// the width is at 8, the height at 12 and the enabled flag at 16, and the size is still reported
// when the flag is 0.
TEST(Commands2D, DisplayInfoReportsTheTargetsScanout) {
  for (bool enabled : {true, false}) {
    Target t;
    t.info.enabled = enabled;
    auto answer = execute2D(request(GET_DISPLAY_INFO), t);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, OK_DISPLAY_INFO);
    ASSERT_EQ(answer->body.size(), sizeof(DisplayOne) * maxScanouts);
    EXPECT_EQ(field<uint32_t>(answer->body, 8), 1024u);
    EXPECT_EQ(field<uint32_t>(answer->body, 12), 768u);
    EXPECT_EQ(field<uint32_t>(answer->body, 16), enabled ? 1u : 0u);
    EXPECT_EQ(field<uint32_t>(answer->body, 24 + 16), 0u) << "scan-out 1 does not exist";
  }
}

TEST(Commands2D, ScanoutAndFlushAreCheckedBeforeTheTargetHearsOfThem) {
  Target t;
  // Resource 5 is 64x32 and every case below is measured against it: x 1 + width 64 = 65 passes
  // the right edge, and flush y 30 + height 3 = 33 passes the bottom. The wrapping case would add
  // up to 0x10 in 32 bits and look as if it fitted.
  ASSERT_EQ(t.run(request(RESOURCE_CREATE_2D, {5, 1, 64, 32})), OK_NODATA);
  struct Case {
    const char* what;
    std::vector<uint8_t> req;
    uint32_t answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"scan-out 1", request(SET_SCANOUT, {0, 0, 64, 32, 1, 5}), ERR_INVALID_SCANOUT_ID, {}},
      {"unknown resource", request(SET_SCANOUT, {0, 0, 64, 32, 0, 6}), ERR_INVALID_RESOURCE_ID, {}},
      {"empty rectangle", request(SET_SCANOUT, {0, 0, 0, 32, 0, 5}), ERR_INVALID_PARAMETER, {}},
      {"past the right edge", request(SET_SCANOUT, {1, 0, 64, 32, 0, 5}), ERR_INVALID_PARAMETER, {}},
      {"wrapping rectangle", request(SET_SCANOUT, {0xFFFF'FFF0, 0, 0x20, 32, 0, 5}), ERR_INVALID_PARAMETER, {}},
      {"part of the resource", request(SET_SCANOUT, {8, 4, 16, 8, 0, 5}), OK_NODATA, {"scanout 5 8,4 16x8"}},
      {"disable", request(SET_SCANOUT, {0, 0, 0, 0, 0, 0}), OK_NODATA, {"scanout 0 0,0 0x0"}},
      {"flush outside", request(RESOURCE_FLUSH, {0, 30, 64, 3, 5, 0}), ERR_INVALID_PARAMETER, {}},
      {"flush of nothing", request(RESOURCE_FLUSH, {0, 0, 1, 1, 9, 0}), ERR_INVALID_RESOURCE_ID, {}},
      {"flush inside", request(RESOURCE_FLUSH, {2, 3, 4, 5, 5, 0}), OK_NODATA, {"flush 5 2,3 4x5"}},
  };
  // The cases share one target and run in order. "disable" has already set the shown resource to 0
  // when "flush inside" runs, so a flush reaches the hook even for a resource that isn't on the
  // scan-out.
  for (const auto& c : cases) {
    t.calls.clear();
    EXPECT_EQ(t.run(c.req), c.answer) << c.what;
    EXPECT_EQ(t.calls, c.calls) << c.what;
  }
  // With the display disabled even scan-out 0 is refused, although the same rectangle and resource
  // fit. Creating the resource still works.
  Target off;
  off.info.enabled = false;
  ASSERT_EQ(off.run(request(RESOURCE_CREATE_2D, {5, 1, 64, 32})), OK_NODATA);
  EXPECT_EQ(off.run(request(SET_SCANOUT, {0, 0, 64, 32, 0, 5})), ERR_INVALID_SCANOUT_ID);
  EXPECT_TRUE(off.calls.empty());
}

TEST(Commands2D, DroppingTheShownResourceDisablesTheScanout) {
  Target t;
  ASSERT_EQ(t.run(request(RESOURCE_CREATE_2D, {5, 1, 64, 32})), OK_NODATA);
  ASSERT_EQ(t.run(request(RESOURCE_CREATE_2D, {6, 1, 8, 8})), OK_NODATA);
  ASSERT_EQ(t.run(request(SET_SCANOUT, {0, 0, 64, 32, 0, 5})), OK_NODATA);
  // Drops the call made by SET_SCANOUT above, so that only calls caused by the unrefs are
  // compared.
  t.calls.clear();
  EXPECT_EQ(t.run(request(RESOURCE_UNREF, {6, 0})), OK_NODATA);
  EXPECT_TRUE(t.calls.empty()) << "another resource leaves the scan-out alone";
  EXPECT_EQ(t.run(request(RESOURCE_UNREF, {5, 0})), OK_NODATA);
  // The target gets the same call as for a guest's own disable request: resource 0 with an empty
  // rectangle.
  EXPECT_EQ(t.calls, std::vector<std::string>{"scanout 0 0,0 0x0"});
  EXPECT_EQ(t.run(request(RESOURCE_UNREF, {5, 0})), ERR_INVALID_RESOURCE_ID);
}

// Resource IDs are one namespace across tables. The create is refused before the 2D table changes,
// so no entry is left behind under the disputed ID.
TEST(Commands2D, AnIDTakenByAnotherTableIsRefused) {
  Target t;
  t.blobIDs = true;
  EXPECT_EQ(t.run(request(RESOURCE_CREATE_2D, {5, 1, 64, 32})), ERR_INVALID_RESOURCE_ID);
  EXPECT_FALSE(t.table.contains(5));
}

}  // namespace
}  // namespace davoz::gpu
