/*
 * Fixes the byte layout of the messages exchanged with the guest's display driver and gives two
 * helpers to read and write their fields. Requests and responses alike start with CtrlHeader,
 * whose type holds a Command on the way in and a Response on the way back. The size assertions
 * stop the build when an edit changes a structure's length, and padding is spelled out as members
 * so that the layout shows in the source.
 */
#pragma once
// The virtio-gpu guest ABI (virtio 1.2, 5.7.6): control header, command and response layouts,
// type and response codes. The device decodes requests field by field in little-endian through
// `field`, at the offsets these structures fix; the test driver builds requests from them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace davoz::gpu {

enum Command : uint32_t {
  GET_DISPLAY_INFO = 0x0100,
  RESOURCE_CREATE_2D = 0x0101,
  RESOURCE_UNREF = 0x0102,
  SET_SCANOUT = 0x0103,
  RESOURCE_FLUSH = 0x0104,
  TRANSFER_TO_HOST_2D = 0x0105,
  RESOURCE_ATTACH_BACKING = 0x0106,
  RESOURCE_DETACH_BACKING = 0x0107,
  GET_CAPSET_INFO = 0x0108,
  GET_CAPSET = 0x0109,
  GET_EDID = 0x010A,
  RESOURCE_ASSIGN_UUID = 0x010B,
  RESOURCE_CREATE_BLOB = 0x010C,
  SET_SCANOUT_BLOB = 0x010D,
  UPDATE_CURSOR = 0x0300,
  MOVE_CURSOR = 0x0301,
};

// 0x11xx codes are successes, 0x12xx codes are errors.
enum Response : uint32_t {
  OK_NODATA = 0x1100,
  OK_DISPLAY_INFO = 0x1101,
  OK_EDID = 0x1104,
  ERR_UNSPEC = 0x1200,
  ERR_OUT_OF_MEMORY = 0x1201,
  ERR_INVALID_SCANOUT_ID = 0x1202,
  ERR_INVALID_RESOURCE_ID = 0x1203,
  ERR_INVALID_PARAMETER = 0x1205,
};

// The two FLAG_ values are bits of CtrlHeader::flags and can be set together, giving 3.
inline constexpr uint32_t FLAG_FENCE = 1;
inline constexpr uint32_t FLAG_INFO_RING_IDX = 2;
inline constexpr uint32_t BLOB_MEM_GUEST = 1;

// fenceID falls on offset 8 and ctxID on 16. The padding takes the length from 21 to 24 bytes, a
// multiple of 8, so a 64-bit field can follow the header directly.
struct CtrlHeader {
  uint32_t type;
  uint32_t flags;
  uint64_t fenceID;
  uint32_t ctxID;
  uint8_t ringIdx;
  uint8_t padding[3];
};
static_assert(sizeof(CtrlHeader) == 24);

struct Rect {
  uint32_t x, y, width, height;
};
static_assert(sizeof(Rect) == 16);

struct DisplayOne {
  Rect r;
  uint32_t enabled;
  uint32_t flags;
};
static_assert(sizeof(DisplayOne) == 24);
inline constexpr int maxScanouts = 16;

// The table has a fixed length however many scanouts are enabled: 24 + 16 × 24 = 408 bytes.
struct RespDisplayInfo {
  CtrlHeader hdr;
  DisplayOne pmodes[maxScanouts];
};
static_assert(sizeof(RespDisplayInfo) == 408);

struct ResourceCreate2D {
  CtrlHeader hdr;
  uint32_t resourceID, format, width, height;
};
static_assert(sizeof(ResourceCreate2D) == 40);

struct ResourceUnref {
  CtrlHeader hdr;
  uint32_t resourceID, padding;
};
static_assert(sizeof(ResourceUnref) == 32);

struct SetScanout {
  CtrlHeader hdr;
  Rect r;
  uint32_t scanoutID, resourceID;
};
static_assert(sizeof(SetScanout) == 48);

struct ResourceFlush {
  CtrlHeader hdr;
  Rect r;
  uint32_t resourceID, padding;
};
static_assert(sizeof(ResourceFlush) == 48);

struct TransferToHost2D {
  CtrlHeader hdr;
  Rect r;
  uint64_t offset;
  uint32_t resourceID, padding;
};
static_assert(sizeof(TransferToHost2D) == 56);

struct MemEntry {
  uint64_t addr;
  uint32_t length, padding;
};
static_assert(sizeof(MemEntry) == 16);

// Entry i starts at byte 32 + 16 × i, so a request with 3 entries is 80 bytes long; the assertion
// below covers just the fixed part.
struct ResourceAttachBacking {
  CtrlHeader hdr;
  uint32_t resourceID, nrEntries;  // followed by nrEntries MemEntry
};
static_assert(sizeof(ResourceAttachBacking) == 32);

struct ResourceDetachBacking {
  CtrlHeader hdr;
  uint32_t resourceID, padding;
};
static_assert(sizeof(ResourceDetachBacking) == 32);

struct GetEDID {
  CtrlHeader hdr;
  uint32_t scanout, padding;
};
static_assert(sizeof(GetEDID) == 32);

struct RespEDID {
  CtrlHeader hdr;
  uint32_t size, padding;
  uint8_t edid[1024];
};
static_assert(sizeof(RespEDID) == 1056);

// The four 32-bit fields put blobID at offset 40, already 8-byte aligned, and the entries start at
// 56.
struct ResourceCreateBlob {
  CtrlHeader hdr;
  uint32_t resourceID, blobMem, blobFlags, nrEntries;
  uint64_t blobID, size;  // followed by nrEntries MemEntry
};
static_assert(sizeof(ResourceCreateBlob) == 56);

struct SetScanoutBlob {
  CtrlHeader hdr;
  Rect r;
  uint32_t scanoutID, resourceID, width, height, format, padding;
  uint32_t strides[4];
  uint32_t offsets[4];
};
static_assert(sizeof(SetScanoutBlob) == 96);

struct ConfigSpace {
  uint32_t eventsRead, eventsClear, numScanouts, numCapsets;
};
static_assert(sizeof(ConfigSpace) == 16);

// A little-endian field of a guest request; the caller has checked the request's length.
template <class T>
T field(std::span<const uint8_t> request, size_t offset) {
  uint64_t v = 0;
  // Each byte is widened to 64 bits first, as shifting a plain int by 32 or more is undefined.
  // Bytes 34 12 (hex) read as uint16_t give 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{request[offset + i]} << (8 * i);
  return static_cast<T>(v);
}

template <class T>
void putField(std::vector<uint8_t>& out, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Overwrites in place and does not grow the vector, so offset + sizeof(T) must not exceed its
    // size.
    out[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
}

}  // namespace davoz::gpu
