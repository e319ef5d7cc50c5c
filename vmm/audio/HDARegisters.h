#pragma once
// Register offsets and bits of the HD Audio controller's BAR 0 (Intel High Definition Audio
// Specification 1.0a, section 3.3), and the guest memory structures it reads and writes.
#include <cstdint>

#include "vmm/machine/GuestAccess.h"

namespace davoz::hda {

// Global registers.
inline constexpr uint64_t GCAP = 0x00;      // GCAP, VMIN, VMAJ
inline constexpr uint64_t OUTPAY = 0x04;    // OUTPAY, INPAY
inline constexpr uint64_t GCTL = 0x08;
inline constexpr uint64_t WAKEEN = 0x0C;    // WAKEEN, STATESTS
inline constexpr uint64_t GSTS = 0x10;      // GSTS, GCAP2
inline constexpr uint64_t OUTSTRMPAY = 0x18;
inline constexpr uint64_t INTCTL = 0x20;
inline constexpr uint64_t INTSTS = 0x24;
inline constexpr uint64_t WALCLK = 0x30;
inline constexpr uint64_t SSYNC = 0x34;
inline constexpr uint64_t SSYNC_ALIAS = 0x38;
inline constexpr uint64_t CORBLBASE = 0x40;
inline constexpr uint64_t CORBUBASE = 0x44;
inline constexpr uint64_t CORBWP = 0x48;    // CORBWP, CORBRP
inline constexpr uint64_t CORBCTL = 0x4C;   // CORBCTL, CORBSTS, CORBSIZE
inline constexpr uint64_t RIRBLBASE = 0x50;
inline constexpr uint64_t RIRBUBASE = 0x54;
inline constexpr uint64_t RIRBWP = 0x58;    // RIRBWP, RINTCNT
inline constexpr uint64_t RIRBCTL = 0x5C;   // RIRBCTL, RIRBSTS, RIRBSIZE
inline constexpr uint64_t ICOI = 0x60;
inline constexpr uint64_t ICII = 0x64;
inline constexpr uint64_t ICIS = 0x68;
inline constexpr uint64_t DPLBASE = 0x70;
inline constexpr uint64_t DPUBASE = 0x74;
inline constexpr uint64_t SD0 = 0x80;       // stream descriptor n at SD0 + SD_STRIDE * n
inline constexpr uint64_t SD_STRIDE = 0x20;
inline constexpr uint64_t WALCLK_ALIAS = 0x2030;
inline constexpr uint64_t SD0LPIB_ALIAS = 0x2084;

// Offsets within a stream descriptor.
inline constexpr uint64_t SD_CTL = 0x00;    // SDnCTL bytes 0-2, SDnSTS byte 3
inline constexpr uint64_t SD_LPIB = 0x04;
inline constexpr uint64_t SD_CBL = 0x08;
inline constexpr uint64_t SD_LVI = 0x0C;    // SDnLVI, SDnFIFOW
inline constexpr uint64_t SD_FMT = 0x10;    // SDnFIFOS, SDnFMT
inline constexpr uint64_t SD_BDPL = 0x18;
inline constexpr uint64_t SD_BDPU = 0x1C;

inline constexpr uint32_t kGCAPDword = 0x01004401;  // 4 out, 4 in, 1 SDO, 64-bit, v1.0
inline constexpr uint32_t kPayDword = 0x001D003C;
inline constexpr uint32_t kStrmPayDword = 0x00180030;
inline constexpr uint32_t kRingSize256 = 0x42;      // CORBSIZE/RIRBSIZE: 256 entries only

inline constexpr uint32_t GCTL_CRST = 1u << 0;
inline constexpr uint32_t GCTL_STORED = 0x103;
inline constexpr uint32_t INTCTL_GIE = 1u << 31;
inline constexpr uint32_t INTCTL_CIE = 1u << 30;
inline constexpr uint32_t INTCTL_STORED = 0xC00000FF;
inline constexpr uint8_t CORBCTL_CMEIE = 1u << 0;
inline constexpr uint8_t CORBCTL_RUN = 1u << 1;
inline constexpr uint8_t RIRBCTL_RINTCTL = 1u << 0;
inline constexpr uint8_t RIRBCTL_DMAEN = 1u << 1;
inline constexpr uint8_t RIRBCTL_OIC = 1u << 2;
inline constexpr uint8_t RIRBSTS_RINTFL = 1u << 0;
inline constexpr uint8_t RIRBSTS_OIS = 1u << 2;
inline constexpr uint16_t ICIS_ICB = 1u << 0;
inline constexpr uint16_t ICIS_IRV = 1u << 1;

inline constexpr uint32_t SDCTL_SRST = 1u << 0;
inline constexpr uint32_t SDCTL_RUN = 1u << 1;
inline constexpr uint32_t SDCTL_IOCE = 1u << 2;
inline constexpr uint32_t SDCTL_FEIE = 1u << 3;
inline constexpr uint32_t SDCTL_DEIE = 1u << 4;
inline constexpr uint32_t SDCTL_STORED = 0x00FF001E;
inline constexpr uint8_t SDSTS_BCIS = 1u << 2;
inline constexpr uint8_t SDSTS_FIFOE = 1u << 3;
inline constexpr uint8_t SDSTS_DESE = 1u << 4;
inline constexpr uint8_t SDSTS_FIFORDY = 1u << 5;
inline constexpr uint32_t kFIFOW = 0x0004;
inline constexpr uint32_t kFIFOS = 0xFF;

// A buffer descriptor list entry (section 3.6.3), little-endian in guest memory.
struct BDLEntry {
  uint64_t address;
  uint32_t length;
  uint32_t flags;  // bit 0: interrupt on completion

  static constexpr uint32_t IOC = 1u << 0;
  static BDLEntry decode(const uint8_t* p) {
    return {loadLE(p, 8), static_cast<uint32_t>(loadLE(p + 8, 4)),
            static_cast<uint32_t>(loadLE(p + 12, 4))};
  }
};
static_assert(sizeof(BDLEntry) == 16);

// A RIRB entry (section 4.4.1.4): response, then codec address and the unsolicited flag.
struct RIRBEntry {
  uint32_t response;
  uint32_t responseEx;
  void encode(uint8_t* p) const {
    storeLE(p, 4, response);
    storeLE(p + 4, 4, responseEx);
  }
};
static_assert(sizeof(RIRBEntry) == 8);

// The DMA position buffer: one 8-byte slot per stream, LPIB in the first 4 bytes.
inline constexpr uint64_t kPositionSlot = 8;
inline constexpr uint64_t kPositionBufferBytes = 64;

}  // namespace davoz::hda
