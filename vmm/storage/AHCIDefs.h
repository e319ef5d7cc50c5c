#pragma once
// AHCI 1.0 register offsets, bits and the in-memory structures the guest lays out (command
// header, command table, PRD entry, received D2H Register FIS). Guest bytes are always decoded
// as explicit little-endian values, never through these structs' host layout; the structs only
// pin the sizes and offsets.
#include <cstddef>
#include <cstdint>

namespace davoz::ahci {

// HBA registers in the ABAR (BAR 5).
inline constexpr uint64_t CAP = 0x00;
inline constexpr uint64_t GHC = 0x04;
inline constexpr uint64_t IS = 0x08;
inline constexpr uint64_t PI = 0x0C;
inline constexpr uint64_t VS = 0x10;
// Port 0 registers.
inline constexpr uint64_t P0CLB = 0x100;
inline constexpr uint64_t P0CLBU = 0x104;
inline constexpr uint64_t P0FB = 0x108;
inline constexpr uint64_t P0FBU = 0x10C;
inline constexpr uint64_t P0IS = 0x110;
inline constexpr uint64_t P0IE = 0x114;
inline constexpr uint64_t P0CMD = 0x118;
inline constexpr uint64_t P0TFD = 0x120;
inline constexpr uint64_t P0SIG = 0x124;
inline constexpr uint64_t P0SSTS = 0x128;
inline constexpr uint64_t P0SCTL = 0x12C;
inline constexpr uint64_t P0SERR = 0x130;
inline constexpr uint64_t P0SACT = 0x134;
inline constexpr uint64_t P0CI = 0x138;

inline constexpr int kABARIndex = 5;
inline constexpr uint32_t kABARSize = 0x1000;

inline constexpr uint32_t GHC_HR = 1u << 0;  // HBA reset
inline constexpr uint32_t GHC_IE = 1u << 1;  // interrupt enable
inline constexpr uint32_t GHC_AE = 1u << 31;  // AHCI enable

inline constexpr uint32_t PxCMD_ST = 1u << 0;
inline constexpr uint32_t PxCMD_SUD = 1u << 1;
inline constexpr uint32_t PxCMD_POD = 1u << 2;
inline constexpr uint32_t PxCMD_FRE = 1u << 4;
inline constexpr uint32_t PxCMD_FR = 1u << 14;
inline constexpr uint32_t PxCMD_CR = 1u << 15;

inline constexpr uint32_t PxIS_DHRS = 1u << 0;  // D2H Register FIS received
inline constexpr uint32_t PxIS_TFES = 1u << 30;  // task file error

// Task file status and error bits.
inline constexpr uint8_t kStatusERR = 0x01;
inline constexpr uint8_t kStatusDSC = 0x10;
inline constexpr uint8_t kStatusDRDY = 0x40;
inline constexpr uint8_t kErrorABRT = 0x04;

inline constexpr uint8_t kFISRegH2D = 0x27;
inline constexpr uint8_t kFISRegD2H = 0x34;
inline constexpr uint8_t kFISCommandBit = 0x80;

inline constexpr uint8_t kATAPacket = 0xA0;
inline constexpr uint8_t kATAIdentifyPacketDevice = 0xA1;
inline constexpr uint8_t kATAIdentifyDevice = 0xEC;

inline constexpr int kSlots = 32;
inline constexpr uint64_t kReceivedD2HOffset = 0x40;  // inside the received-FIS area
inline constexpr uint64_t kCDBOffset = 0x40;          // inside the command table
inline constexpr uint64_t kPRDTOffset = 0x80;         // inside the command table
inline constexpr int kCDBLength = 12;
inline constexpr uint32_t kPRDByteCountMask = 0x3FFFFF;  // byte count - 1, bits 21:0

// Command list entry, 32 bytes at CLB + 32 * slot.
struct CommandHeader {
  uint32_t flags;  // bits 31:16 PRDTL
  uint32_t prdbc;  // bytes transferred, written by the HBA
  uint32_t ctba;
  uint32_t ctbau;
  uint32_t reserved[4];
};
static_assert(sizeof(CommandHeader) == 32);
static_assert(offsetof(CommandHeader, prdbc) == 4 && offsetof(CommandHeader, ctba) == 8);

// Physical region descriptor, 16 bytes each from the command table's offset 0x80.
struct PRDEntry {
  uint32_t dba;
  uint32_t dbau;
  uint32_t reserved;
  uint32_t dbc;  // bits 21:0 byte count - 1, bit 31 interrupt on completion
};
static_assert(sizeof(PRDEntry) == 16);

// The start of a command table.
struct CommandTableHead {
  uint8_t cfis[64];
  uint8_t acmd[16];
  uint8_t reserved[48];
};
static_assert(sizeof(CommandTableHead) == kPRDTOffset);
static_assert(offsetof(CommandTableHead, acmd) == kCDBOffset);

// Device-to-Host Register FIS as the HBA stores it in the received-FIS area.
struct D2HRegisterFIS {
  uint8_t type;
  uint8_t flags;  // bit 6: interrupt
  uint8_t status;
  uint8_t error;
  uint8_t rest[16];
};
static_assert(sizeof(D2HRegisterFIS) == 20);

}  // namespace davoz::ahci
