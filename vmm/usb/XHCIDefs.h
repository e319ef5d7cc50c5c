#pragma once
// The xHCI 1.0 guest ABI: register offsets of BAR 0, TRB and context layouts, TRB types and
// completion codes. Guest structures are decoded field by field as little-endian; the structs
// below only document and size them.
#include <cstdint>

namespace davoz::xhci {

// A transfer, command or event TRB (xHCI 1.0, 4.11).
struct TRB {
  uint64_t p = 0;        // parameter
  uint32_t status = 0;   // completion code 31:24, transfer length 23:0 (events)
  uint32_t control = 0;  // slot 31:24, endpoint 20:16, type 15:10, cycle bit 0
  bool operator==(const TRB&) const = default;

  uint32_t type() const { return (control >> 10) & 0x3F; }
  bool cycle() const { return (control & 1) != 0; }
  uint32_t transferLength() const { return status & 0x1FFFF; }
};
static_assert(sizeof(TRB) == 16);

// Event ring segment table entry (6.5).
struct ERSTEntry {
  uint64_t base;
  uint32_t size;  // TRBs in bits 15:0
  uint32_t reserved;
};
static_assert(sizeof(ERSTEntry) == 16);

// 32-byte contexts (HCCPARAMS1.CSZ = 0), 6.2.
struct SlotContext {
  uint32_t dw[8];
};
static_assert(sizeof(SlotContext) == 32);
struct EndpointContext {
  uint32_t dw[2];
  uint64_t trDequeue;  // pointer 63:4, DCS bit 0
  uint32_t dw4[4];
};
static_assert(sizeof(EndpointContext) == 32);
struct InputControlContext {
  uint32_t dropFlags;
  uint32_t addFlags;
  uint32_t reserved[6];
};
static_assert(sizeof(InputControlContext) == 32);

constexpr uint64_t kContextSize = 32;

namespace trb {
constexpr uint32_t normal = 1, setupStage = 2, dataStage = 3, statusStage = 4, link = 6,
                   eventData = 7, noOp = 8;
constexpr uint32_t enableSlot = 9, disableSlot = 10, addressDevice = 11, configureEndpoint = 12,
                   evaluateContext = 13, resetEndpoint = 14, stopEndpoint = 15, setTRDequeue = 16,
                   resetDevice = 17, forceEvent = 18, negotiateBandwidth = 19, getPortBandwidth = 21,
                   noOpCommand = 23;
constexpr uint32_t transferEvent = 32, commandCompletion = 33, portStatusChange = 34;

// Control bits of transfer TRBs.
constexpr uint32_t cycle = 1u << 0, toggleCycle = 1u << 1, isp = 1u << 2, eventDataFlag = 1u << 2,
                   chain = 1u << 4, ioc = 1u << 5, idt = 1u << 6, bsr = 1u << 9, dc = 1u << 9;
}  // namespace trb

namespace cc {
constexpr uint32_t success = 1, usbTransactionError = 4, trbError = 5, stallError = 6,
                   noSlotsAvailable = 9, slotNotEnabled = 11, shortPacket = 13, parameterError = 17,
                   contextStateError = 19, commandRingStopped = 24, stopped = 26;
}  // namespace cc

// Endpoint states as the endpoint context encodes them.
namespace ep {
constexpr uint32_t disabled = 0, running = 1, halted = 2, stopped = 3, error = 4;
}
// Slot states as the slot context encodes them.
namespace slot {
constexpr uint32_t enabled = 0, defaultState = 1, addressed = 2, configured = 3;
}

// BAR 0 register offsets.
namespace reg {
constexpr uint64_t CAPLENGTH = 0x00, HCSPARAMS1 = 0x04, HCSPARAMS2 = 0x08, HCSPARAMS3 = 0x0C,
                   HCCPARAMS1 = 0x10, DBOFF = 0x14, RTSOFF = 0x18, HCCPARAMS2 = 0x1C;
constexpr uint64_t USBCMD = 0x40, USBSTS = 0x44, PAGESIZE = 0x48, DNCTRL = 0x54, CRCR = 0x58,
                   CRCR_HI = 0x5C, DCBAAP = 0x70, DCBAAP_HI = 0x74, CONFIG = 0x78;
constexpr uint64_t PORTSC0 = 0x440, portStride = 0x10;
// Extended capabilities: the Supported Protocol capabilities of the USB 2 ports, then of the
// USB 3 ports (xHCI 1.0, 7.2).
constexpr uint64_t SUPPORTED_PROTOCOL = 0x800, SUPPORTED_PROTOCOL_USB3 = 0x810;
constexpr uint64_t MFINDEX = 0x1000, IMAN = 0x1020, IMOD = 0x1024, ERSTSZ = 0x1028,
                   ERSTBA = 0x1030, ERSTBA_HI = 0x1034, ERDP = 0x1038, ERDP_HI = 0x103C;
constexpr uint64_t DOORBELL0 = 0x2000;
}  // namespace reg

namespace usbcmd {
constexpr uint32_t rs = 1u << 0, hcrst = 1u << 1, inte = 1u << 2, writable = 0x2F0D;
}
namespace usbsts {
constexpr uint32_t hch = 1u << 0, hse = 1u << 2, eint = 1u << 3, pcd = 1u << 4, sre = 1u << 10;
}
namespace portsc {
constexpr uint32_t ccs = 1u << 0, ped = 1u << 1, pr = 1u << 4, plsShift = 5, plsMask = 0xFu << 5,
                   pp = 1u << 9, lws = 1u << 16, csc = 1u << 17, wrc = 1u << 19, prc = 1u << 21,
                   plc = 1u << 22, changeBits = 0x7Fu << 17, wakeBits = 0x7u << 25, wpr = 1u << 31;
constexpr uint32_t plsRxDetect = 5;
// A USB 2 port with its device connected; an empty USB 3 port, powered, its link looking for a
// receiver (xHCI 1.0, 4.19.1.2).
constexpr uint32_t afterReset = 0x000206E1, usb3Empty = pp | plsRxDetect << plsShift;
}  // namespace portsc

}  // namespace davoz::xhci
