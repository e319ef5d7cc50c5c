// The escape protocol and the adapter information record, on our device and the real renderer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;

// The type and length go in little-endian, so type 0x301 is stored as the bytes 01 03. The length
// field and the real buffer size are set apart, which lets a case claim one size and hand over
// another.
std::vector<uint8_t> escape(uint16_t type, uint16_t length, size_t size = 64) {
  std::vector<uint8_t> b(size, 0);
  b[0] = uint8_t(type);
  b[1] = uint8_t(type >> 8);
  b[2] = uint8_t(length);
  b[3] = uint8_t(length >> 8);
  return b;
}
// Copies in host byte order without a bounds check, so at + 4 must not pass the end of the buffer.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// The command type lies at byte 44, the stream size at 48 and the stream itself from 52. A stream
// of S bytes needs length S + 12 and a buffer of length + 40: for S = 100 that is 112 and 152. The
// buffer must hold at least 52 bytes, or the writes here run past it.
std::vector<uint8_t> submit(uint32_t cmdType, uint32_t size, uint16_t length, size_t buffer) {
  auto b = escape(0x300, length, buffer);
  put32(b, 44, cmdType);
  put32(b, 48, size);
  return b;
}

// Gives each test a freshly booted machine with one device, owned by process 100 and without a
// host context until the test sends escape 0x200.
struct Started : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    ASSERT_EQ(m.display->createDevice(100, &device), STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
    m.removeAndCheckClean();
  }
  Machine m{kLoopback};
  HANDLE device = nullptr;
};

TEST_F(Started, MalformedEscapesAreRefusedWithTheirStatus) {
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    bool withDevice;
    NTSTATUS status;
    const char* line;  // a fragment of the logged rejection, or "" for none
  };
  // The size cases sit one below each limit: 39 of 40, 111 of 112, 151 of 152. The last case has
  // valid sizes and a device, so the absent context is what is left to refuse it.
  const std::vector<Case> cases = {
      {"39-byte buffer", escape(0x000, 4, 39), true, STATUS_INVALID_BUFFER_SIZE, "buffer too small 39, should be at least 40"},
      {"adapter id short", escape(0x000, 0, 40), true, STATUS_INVALID_BUFFER_SIZE, "buffer too small 0, should be at least 4"},
      {"query submit short", escape(0x301, 3), true, STATUS_INVALID_BUFFER_SIZE, ""},
      {"unknown type", escape(0x777, 4), true, STATUS_INVALID_PARAMETER, "invalid Escape type 0x777"},
      {"capset id 64", [] { auto b = escape(0x002, 20); put32(b, 4, 64); return b; }(), true,
       STATUS_INVALID_PARAMETER_1, "capset id is not supported"},
      {"map blob, no allocation", escape(0x102, 32), true, STATUS_INVALID_HANDLE, "invalid handle"},
      {"resource info, no allocation", escape(0x100, 8), true, STATUS_INVALID_PARAMETER, "ivalid handle"},
      {"attach wait, no allocation", escape(0x106, 8), true, STATUS_INVALID_PARAMETER, "invalid attach-wait handle"},
      {"context init without device", escape(0x200, 4), false, STATUS_INVALID_PARAMETER, "no hDdevice(context) supplied"},
      {"submit length below S+12", submit(1, 100, 111, 200), true, STATUS_INVALID_BUFFER_SIZE, "escape payload too small 111, need 112"},
      {"submit buffer below length+40", submit(1, 100, 112, 151), true, STATUS_INVALID_BUFFER_SIZE, "escape size too small 151, should be at least 152"},
      {"submit without device", submit(1, 100, 112, 152), false, STATUS_INVALID_PARAMETER, "NULL device"},
      {"submit before the context", submit(1, 100, 112, 152), true, STATUS_DEVICE_NOT_READY,
       "submit before context creation"},
  };
  // Each case is copied because an escape writes its answer into the buffer it is given, and the
  // table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Only lines logged after this point are searched, so a message from an earlier case cannot
    // satisfy a later one.
    size_t before = m.kernel.lines().size();
    EXPECT_EQ(m.display->escape(c.withDevice ? device : nullptr, c.buffer), c.status);
    auto lines = m.kernel.lines();
    std::string logged;
    for (size_t i = before; i < lines.size(); ++i) logged += lines[i].text;
    // An empty fragment asks for the opposite check: the short submit query must be refused
    // without a "too small" line.
    if (*c.line)
      EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    else
      EXPECT_EQ(logged.find("too small"), std::string::npos) << logged;
  }
}

// With the device's host context made, a submission is still refused for its command type or
// an empty stream.
TEST_F(Started, SubmitsOnAContextAreCheckedForTypeAndLength) {
  // Without a context even a well-formed submit ends in STATUS_DEVICE_NOT_READY, which would hide
  // the refusals tested here.
  auto init = escape(0x200, 4);
  put32(init, 4, 4);
  ASSERT_EQ(m.display->escape(device, init), STATUS_SUCCESS);
  ASSERT_TRUE(static_cast<SorvanDevice*>(device)->HasContext());
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    NTSTATUS status;
    const char* line;
  };
  // Both buffers have matching sizes (100 + 12 = 112 and 112 + 40 = 152; 0 + 12 = 12 and 12 + 40 =
  // 52), so the refusal comes from the command type or the empty stream and not from a length
  // check.
  const std::vector<Case> cases = {
      {"submit command type 2", submit(2, 100, 112, 152), STATUS_INVALID_PARAMETER, "unsupported cmd_type=0x2"},
      {"submit of zero bytes", submit(1, 0, 12, 52), STATUS_INVALID_PARAMETER, "invalid cmd_size=0"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = m.kernel.lines().size();
    EXPECT_EQ(m.display->escape(device, c.buffer), c.status);
    auto lines = m.kernel.lines();
    std::string logged;
    for (size_t i = before; i < lines.size(); ++i) logged += lines[i].text;
    EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
  }
}

TEST_F(Started, AdapterIdCreatesTheResolutionEventUsersMayOnlyWaitOn) {
  // The 40-byte buffer passes the minimum, but its length of 0 is below the 4 bytes the answer
  // needs. The event is expected even after this refusal, so it has to be made before the length
  // is checked.
  auto shortOne = escape(0x000, 0, 40);
  EXPECT_EQ(m.display->escape(device, shortOne), STATUS_INVALID_BUFFER_SIZE);
  std::string name = "\\BaseNamedObjects\\SorvanResolutionEvent" + std::to_string(m.adapter().AdapterId());
  ASSERT_TRUE(m.kernel.namedEvents.contains(name));
  EXPECT_TRUE(m.kernel.namedEvents[name]) << "the event's descriptor lets users wait, not set";
  auto b = escape(0x000, 4);
  EXPECT_EQ(m.display->escape(device, b), STATUS_SUCCESS);
  EXPECT_EQ(get32(b, 4), m.adapter().AdapterId());
  auto q = escape(0x301, 4);
  EXPECT_EQ(m.display->escape(device, q), STATUS_SUCCESS);
  EXPECT_EQ(get32(q, 4), 1u);
  auto mode = escape(0x001, 4);
  EXPECT_EQ(m.display->escape(device, mode), STATUS_SUCCESS);
  // Width is in the low 16 bits and height in the high 16: 768 * 65536 + 1024 = 0x03000400.
  EXPECT_EQ(get32(mode, 4), 1024u | 768u << 16) << "the host's scan-out size";
}

// An event that cannot be made leaves nothing behind and the id is still answered; the next
// adapter-id escape makes it.
TEST_F(Started, AResolutionEventThatCannotBeMadeIsTriedAgain) {
  std::string name = "\\BaseNamedObjects\\SorvanResolutionEvent" + std::to_string(m.adapter().AdapterId());
  // Armed just before the escape so that the failure falls on the event's creation, and cleared
  // right after it so that the second try can succeed.
  m.kernel.failAllocations(1);
  auto b = escape(0x000, 4);
  EXPECT_EQ(m.display->escape(device, b), STATUS_SUCCESS);
  m.kernel.failAllocations(0);
  EXPECT_EQ(get32(b, 4), m.adapter().AdapterId());
  EXPECT_FALSE(m.kernel.namedEvents.contains(name));
  EXPECT_TRUE(m.kernel.sawLine("<--> SorvanAdapter::CreateResolutionEvent\n"));
  // The same buffer can be sent again, since the answer went to byte 4 and left the type and
  // length in front of it intact.
  EXPECT_EQ(m.display->escape(device, b), STATUS_SUCCESS);
  EXPECT_TRUE(m.kernel.namedEvents.contains(name));
}

TEST_F(Started, AdapterInformationRecordMirrorsTheNegotiation) {
  uint8_t out[24];
  // The fill value shows which bytes the driver leaves alone; the reserved field is expected to
  // still hold it at the end.
  std::memset(out, 0xCC, sizeof out);
  // The size given is 23, one byte short of the record, and is raised to 24 for the call that must
  // succeed.
  DXGKARG_QUERYADAPTERINFO q{DXGKQAITYPE_UMDRIVERPRIVATE, nullptr, 0, out, 23};
  EXPECT_EQ(m.display->ddi().DxgkDdiQueryAdapterInfo(m.display->context(), &q), STATUS_BUFFER_TOO_SMALL);
  q.OutputDataSize = 24;
  ASSERT_EQ(m.display->ddi().DxgkDdiQueryAdapterInfo(m.display->context(), &q), STATUS_SUCCESS);
  SorvanAdapterInfo info;
  std::memcpy(&info, out, 24);
  EXPECT_EQ(info.magic, 0x536F7256414Eull);
  // The lowest byte, 0x4E or 'N', comes first in memory. Six characters are compared because the
  // top two bytes of the 64-bit value are zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.magic), 6), "NAVroS") << "SorVAN, big-endian";
  uint64_t host = m.adapter().HostFeatures();
  // Flag bits 0 and 1 both follow host feature bit 0, bit 2 follows host bit 3, bit 5 follows bit
  // 4 of the driver's own set, and bit 6 is always on. With all of those features present and bits
  // 3 and 4, which are not checked, clear, the flags are 1 + 2 + 4 + 32 + 64 = 0x67.
  EXPECT_EQ(info.flags & 3, (host & 1) ? 3u : 0u);
  EXPECT_EQ((info.flags >> 2) & 1, (host >> 3) & 1);
  EXPECT_EQ((info.flags >> 5) & 1, (m.adapter().DriverFeatures() >> 4) & 1);
  EXPECT_EQ((info.flags >> 6) & 1, 1u);
  EXPECT_EQ(info.flags >> 7, 0u);
  EXPECT_EQ(info.reserved, 0xCCCCCCCCu) << "not written";
}

// The environment variable is set before the machine is built because the renderer is already up
// when the constructor returns. A value set by the user is kept, as the last argument of setenv is
// 0.
TEST(SorvanVenus, EscapesFetchTheCapsetCreateAContextAndSubmit) {
  ::setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  Machine m(gpuWith3D("virgl"));
  // Tested before boot, so a machine without a working renderer skips the test instead of failing
  // it.
  if (!m.device->gpu3d() || m.device->gpu3d()->capsetCount() == 0)
    GTEST_SKIP() << "virglrenderer could not be brought up on this machine";
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  ASSERT_TRUE(a.DriverFeatures() & (1u << 4)) << "CONTEXT_INIT";
  HANDLE device = nullptr;
  ASSERT_EQ(m.display->createDevice(200, &device), STATUS_SUCCESS);

  // The capset lands in the calling process's buffer, cut to the size asked for.
  const ULONG full = a.Capset(4).maxSize;
  // The 16 extra bytes act as a guard: the request asks for full + 16, and they must keep the fill
  // value.
  std::vector<uint8_t> user(full + 16, 0xAB);
  m.kernel.addUserRange(200, user.data(), user.size());
  auto ask = escape(0x002, 20);
  // The request holds the capset id at byte 4, the version at 8, the size at 12 and the 64-bit
  // user address at 16, which makes the length 4 + 4 + 4 + 8 = 20.
  put32(ask, 4, 4);
  put32(ask, 8, a.Capset(4).maxVersion);
  put32(ask, 12, full + 16);
  put64(ask, 16, reinterpret_cast<uintptr_t>(user.data()));
  guestharness::Kernel::setCurrentProcess(200);
  EXPECT_EQ(m.display->escape(device, ask), STATUS_SUCCESS);
  // A capset may itself contain 0xAB, so it is enough that some byte has changed.
  EXPECT_NE(std::count(user.begin(), user.begin() + full, 0xAB), long(full)) << "capset bytes written";
  EXPECT_EQ(std::count(user.begin() + full, user.end(), 0xAB), 16) << "no more than the capset";
  // Another process's address is not writable for this caller.
  guestharness::Kernel::setCurrentProcess(201);
  EXPECT_EQ(m.display->escape(device, ask), STATUS_ACCESS_VIOLATION);
  guestharness::Kernel::setCurrentProcess(4);
  auto newer = ask;
  // Only the version differs from the accepted request, one above the highest offered. It has its
  // own status, while an unsupported id gives STATUS_INVALID_PARAMETER_1.
  put32(newer, 8, a.Capset(4).maxVersion + 1);
  EXPECT_EQ(m.display->escape(device, newer), STATUS_INVALID_PARAMETER_2);

  auto init = escape(0x200, 4);
  put32(init, 4, 4);
  ASSERT_EQ(m.display->escape(device, init), STATUS_SUCCESS);
  auto* dev = static_cast<SorvanDevice*>(device);
  EXPECT_TRUE(dev->HasContext());
  ASSERT_TRUE(m.device->gpu3d());

  // Submits are fenced with rising ids and retire in that order through the renderer's poll;
  // an invalid stream is completed as a no-op and does not stall those behind it.
  struct Retired {
    // The lock guards the list, which the completion callback fills while the test waits on the
    // condition variable.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<uint64_t, uint32_t>> seen;  // fence, response type
  } retired;
  // The lambda captures nothing so that it can be passed as a plain callback; its state arrives
  // through ctx. It copies the two values out instead of keeping the buffer entry, which goes back
  // to the pool.
  auto done = [](SorvanBufEntry* b, void* ctx) {
    auto* r = static_cast<Retired*>(ctx);
    auto* req = static_cast<GPU_CTRL_HDR*>(b->buf);
    auto* resp = static_cast<GPU_CTRL_HDR*>(b->resp_buf);
    std::lock_guard guard(r->lock);
    r->seen.emplace_back(req->fence_id, resp->type);
    r->changed.notify_all();
  };
  const uint8_t garbage[16] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Read after the context is made, because earlier fenced commands have used up ids. If the last
  // fence were 6, the loop's submits would take 7 to 10 and the later escape 11, which is first +
  // 4.
  ULONG first = a.Ctrl().LastFence() + 1;
  // Even positions carry an empty (valid) stream, odd ones garbage.
  for (int i = 0; i < 4; ++i) {
    if (i % 2 == 0) {
      // The empty stream goes straight to the control queue, since the submit escape refuses a
      // size of zero.
      ASSERT_EQ(a.Ctrl().SubmitCommand(nullptr, 0, dev->ContextId(), done, &retired, 0), 0);
      continue;
    }
    // The stream comes from the driver's allocator and is handed over with the submit, so the test
    // does not free it.
    void* stream = SorvanAlloc(sizeof garbage);
    std::memcpy(stream, garbage, sizeof garbage);
    ASSERT_EQ(a.Ctrl().SubmitCommand(stream, sizeof garbage, dev->ContextId(), done, &retired, 0), 0);
  }
  {
    std::unique_lock guard(retired.lock);
    ASSERT_TRUE(retired.changed.wait_for(guard, std::chrono::seconds(10), [&] { return retired.seen.size() == 4; }));
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(retired.seen[i].first, first + i) << "in fence order";
      if (i % 2 == 0) {
        EXPECT_EQ(retired.seen[i].second, 0x1100u) << "OK_NODATA";
      } else {
        // Any type below 0x1300 passes, so the test does not fix which answer a garbage stream
        // gets.
        EXPECT_LT(retired.seen[i].second, 0x1300u) << "answered, never left pending";
      }
    }
  }
  // The escape's own submit queues and returns at once.
  auto sub = submit(1, 16, 28, 68);
  // The 16 bytes fill 52 to 67, the exact end of the buffer: 16 + 12 = 28 and 28 + 40 = 68.
  std::memcpy(&sub[52], garbage, 16);
  EXPECT_EQ(m.display->escape(device, sub), STATUS_SUCCESS);
  EXPECT_EQ(a.Ctrl().LastFence(), first + 4);
  // Work still in the device at stop would lose its completion: let the submit come back.
  for (int i = 0; i < 2000 && a.Pool().InUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait gives up after 2000 sleeps of 5 ms, about ten seconds, so this check tells a drained
  // pool from a timeout.
  EXPECT_EQ(a.Pool().InUse(), 0u);

  EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

}  // namespace
