/*
 * Emulates an AHCI controller with one port and an ATAPI optical drive backed by a disc image.
 * Guest register accesses enter through barRead and barWrite, which take lock_ and pass dwords to
 * the register functions; those with the Locked suffix expect the caller to hold it. A write to
 * P0CI runs the pending slots before it returns: each command is fetched from guest memory,
 * answered from the packet command set or the image, and completed in the task file and interrupt
 * status. updateInterruptLocked then turns that status into the level of the interrupt line.
 * Snapshots store the registers with that level, and snapshotResumed raises the line again.
 */
#include "vmm/storage/AHCIController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "base/Log.h"
#include "vmm/machine/GuestAccess.h"
#include "vmm/machine/HVError.h"
#include "vmm/storage/AHCIATAPI.h"
#include "vmm/storage/AHCIDefs.h"

namespace davoz {

using namespace ahci;

namespace {

// Registers whose bits are cleared by writing ones: in a sub-dword write the other byte lanes
// must count as zeros, or a byte write would clear status bits the guest never meant to touch.
bool writeOneToClear(uint64_t offset) { return offset == IS || offset == P0IS || offset == P0SERR; }

// Reads length bytes at offset; bytes past the end of the file read as zeros.
bool preadFully(int fd, uint8_t* out, uint64_t length, uint64_t offset) {
  // A read may return fewer bytes than asked, so the loop goes on from done until the length is
  // met. A call interrupted by a signal is simply repeated, and on other errors errno is left for
  // the caller to report.
  uint64_t done = 0;
  while (done < length) {
    // Caps one call at 1 GiB, since the size a single read accepts is limited by the platform.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, 1u << 30));
    ssize_t n = ::pread(fd, out + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      std::memset(out + done, 0, static_cast<size_t>(length - done));
      return true;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

// The image path is taken from image_, not iso, because iso has been moved from by then. That
// relies on image_ being declared before hostErrors_, as members are initialised in declaration
// order.
AHCIController::AHCIController(DiskImage iso, GuestMemory& memory, Config config, IRQLine intx)
    : image_(std::move(iso)), memory_(memory), hostErrors_("ahci", image_.path()), intx_(std::move(intx)) {
  trace_ = config.trace;
}

AHCIController::~AHCIController() = default;

uint64_t AHCIController::barRead(int bar, uint64_t offset, int size) {
  if (bar != kABARIndex) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  if (trace_)
    base::logDebug(base::LogTag::none, base::format("ahci R %s sz=%d", hex(offset).c_str(), size));
  if (size == 8) {
    return readRegisterLocked(offset) | static_cast<uint64_t>(readRegisterLocked(offset + 4)) << 32;
  }
  // Narrow reads fetch the whole dword and shift the wanted bytes down: one byte at offset 2 of
  // 0xAABBCCDD is shifted by 16 and masked to 0xBB.
  uint64_t v = readRegisterLocked(offset & ~uint64_t{3}) >> (8 * (offset & 3));
  return size >= 4 ? v & 0xFFFFFFFF : v & ((uint64_t{1} << (8 * size)) - 1);
}

void AHCIController::barWrite(int bar, uint64_t offset, int size, uint64_t value) {
  if (bar != kABARIndex) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (trace_)
    base::logDebug(base::LogTag::none,
                   base::format("ahci W %s = %s", hex(offset).c_str(), hex(value).c_str()));
  if (size == 8) {
    writeRegisterLocked(offset, static_cast<uint32_t>(value));
    writeRegisterLocked(offset + 4, static_cast<uint32_t>(value >> 32));
  } else if (size >= 4) {
    writeRegisterLocked(offset, static_cast<uint32_t>(value));
  } else {
    // Merges a 1- or 2-byte write into its dword: writing 0x02 at byte 1 gives shift 8, mask
    // 0xFF00 and inserted bits 0x0200, with the other bytes taken from current.
    uint64_t reg = offset & ~uint64_t{3};
    int shift = static_cast<int>(8 * (offset & 3));
    uint64_t mask = (((uint64_t{1} << (8 * size)) - 1) << shift) & 0xFFFFFFFF;
    uint64_t current = writeOneToClear(reg) ? 0 : readRegisterLocked(reg);
    writeRegisterLocked(reg, static_cast<uint32_t>((current & ~mask) | ((value << shift) & mask)));
  }
  // Runs after each register write, since enables, status bits and a reset can all change whether
  // an interrupt is pending.
  updateInterruptLocked();
}

uint32_t AHCIController::readRegisterLocked(uint64_t offset) const {
  const Registers& r = regs_;
  switch (offset) {
    case CAP: return 0x80041F00;  // 64-bit addressing, AHCI only, 32 slots, one port
    case GHC: return r.ghc | GHC_AE;
    case IS: return r.isGlobal;
    case PI: return 1;
    case VS: return 0x00010000;
    case P0CLB: return static_cast<uint32_t>(r.clb);
    case P0CLBU: return static_cast<uint32_t>(r.clb >> 32);
    case P0FB: return static_cast<uint32_t>(r.fb);
    case P0FBU: return static_cast<uint32_t>(r.fb >> 32);
    case P0IS: return r.pxIS;
    case P0IE: return r.pxIE;
    case P0CMD: {
      // The command list and FIS engines run exactly when the guest has them switched on.
      uint32_t v = r.pxCMD & ~(PxCMD_CR | PxCMD_FR);
      if (r.pxCMD & PxCMD_ST) v |= PxCMD_CR;
      if (r.pxCMD & PxCMD_FRE) v |= PxCMD_FR;
      return v | PxCMD_SUD | PxCMD_POD;
    }
    case P0TFD: return r.pxTFD;
    case P0SIG: return 0xEB140101;  // ATAPI
    case P0SSTS: return 0x113;      // device present, link up at Gen 1, active
    case P0SCTL: return r.pxSCTL;
    case P0SERR: return r.pxSERR;
    case P0SACT: return r.pxSACT;
    case P0CI: return r.pxCI;
    default: return 0;
  }
}

void AHCIController::writeRegisterLocked(uint64_t offset, uint32_t value) {
  Registers& r = regs_;
  switch (offset) {
    case GHC:
      // A reset takes precedence over the other bits in the same write. Otherwise only the
      // interrupt enable is kept; the AHCI enable bit is added on each read.
      if (value & GHC_HR) {
        hbaResetLocked();
      } else {
        r.ghc = value & GHC_IE;
      }
      break;
    // Clearing this bit does not last while an enabled port interrupt is still set: the update
    // after the write sets it again. The guest has to clear P0IS first.
    case IS: r.isGlobal &= ~value; break;
    // The low half is forced to 1 KiB alignment, the size of 32 headers of 32 bytes, and the high
    // half is preserved. P0FB does the same with 256 bytes.
    case P0CLB: r.clb = (r.clb & ~uint64_t{0xFFFFFFFF}) | (value & ~uint32_t{0x3FF}); break;
    case P0CLBU: r.clb = (r.clb & 0xFFFFFFFF) | static_cast<uint64_t>(value) << 32; break;
    case P0FB: r.fb = (r.fb & ~uint64_t{0xFFFFFFFF}) | (value & 0xFFFFFF00); break;
    case P0FBU: r.fb = (r.fb & 0xFFFFFFFF) | static_cast<uint64_t>(value) << 32; break;
    case P0IS:
      r.pxIS &= ~value;
      if (r.pxIS == 0) r.isGlobal &= ~uint32_t{1};
      break;
    case P0IE: r.pxIE = value; break;
    // The mask drops CR, FR, SUD and POD, which readRegisterLocked works out afresh on every read.
    case P0CMD: r.pxCMD = value & 0xF00000F9; break;
    case P0SCTL: r.pxSCTL = value; break;
    case P0SERR: r.pxSERR &= ~value; break;
    case P0CI:
      // Written ones are added to the slots already pending; writing a zero does not withdraw a
      // command.
      r.pxCI |= value;
      issueLocked();
      break;
    default: break;  // read-only or unimplemented
  }
}

void AHCIController::hbaResetLocked() {
  // SCTL and SACT survive, and so does the line level: the interrupt update that follows the
  // write lowers it.
  uint32_t sctl = regs_.pxSCTL;
  uint32_t sact = regs_.pxSACT;
  // irqLevel_ lives outside regs_ and keeps its value, which is how the following update can
  // notice that the line has to drop.
  regs_ = Registers{};
  regs_.pxSCTL = sctl;
  regs_.pxSACT = sact;
}

void AHCIController::issueLocked() {
  if (!(regs_.pxCMD & PxCMD_ST)) return;  // stays pending until the port is started
  for (int slot = 0; slot < kSlots; ++slot) {
    uint32_t bit = uint32_t{1} << slot;
    if (!(regs_.pxCI & bit)) continue;
    // The slot's bit is cleared only after its status, byte count and data are in place, and it is
    // cleared on failure too, so a bad command cannot stay pending.
    processSlotLocked(slot);
    regs_.pxCI &= ~bit;
  }
  updateInterruptLocked();
}

AHCIController::PRDTable::PRD AHCIController::PRDTable::at(uint32_t index) const {
  const uint8_t* e = entries + 16 * static_cast<size_t>(index);
  // Each 16-byte entry holds the address in its first 8 bytes and the byte count minus one in its
  // last dword: a stored 0x1FF means 512 bytes, and a length of zero cannot occur.
  return {loadLE(e, 8), (loadLE(e + 12, 4) & kPRDByteCountMask) + 1};
}

// Gives a host pointer for a guest physical range, or null when guestBytes does not grant the
// whole length. Callers must check for null before touching memory.
uint8_t* AHCIController::guest(uint64_t gpa, uint64_t length) const {
  auto p = guestBytes(memory_, gpa, length);
  return p ? *p : nullptr;
}

void AHCIController::processSlotLocked(int slot) {
  // Everything below is guest-controlled: addresses are mapped before use and the FIS and
  // packet are copied out once, so later guest writes cannot change what was validated.
  uint8_t* header = guest(regs_.clb + 32 * static_cast<uint64_t>(slot), sizeof(CommandHeader));
  uint8_t* table = nullptr;
  uint32_t prdtl = 0;
  if (header) {
    // The PRD entry count sits in the upper 16 bits of the header's first dword, and the command
    // table's address starts at byte 8. The table is mapped together with all its entries, so
    // PRDTable::at stays in bounds for any index below prdtl.
    prdtl = static_cast<uint32_t>(loadLE(header, 4) >> 16);
    table = guest(loadLE(header + 8, 8), kPRDTOffset + 16 * static_cast<uint64_t>(std::max<uint32_t>(prdtl, 1)));
  }
  uint8_t fis[3] = {};
  if (table) std::memcpy(fis, table, sizeof fis);
  // A command that cannot be fetched, or is not a host-to-device FIS with its command bit set,
  // ends as a task file error. The header is not written, because it may not be mapped either.
  if (!table || fis[0] != kFISRegH2D || !(fis[1] & kFISCommandBit)) {
    regs_.pxTFD = kStatusERR | kStatusDRDY | kStatusDSC;
    regs_.pxIS |= PxIS_TFES;
    return;
  }
  std::array<uint8_t, kCDBLength> cdb{};
  std::memcpy(cdb.data(), table + kCDBOffset, cdb.size());
  const uint8_t ata = fis[2];
  const PRDTable prds{table + kPRDTOffset, prdtl};
  if (trace_) {
    base::logDebug(base::LogTag::none,
                   base::format("ahci cmd slot=%d ata=%s acmd=%s prd=%u", slot, hex(ata).c_str(),
                                ata == kATAPacket ? hex(cdb[0]).c_str() : "-", prdtl));
  }

  // Stays empty unless a branch completes the command, so an unknown ATA command, a refused packet
  // and a failed transfer all end as an abort. Zero bytes is a success.
  std::optional<uint64_t> copied;
  if (ata == kATAIdentifyPacketDevice) {
    auto identify = identifyPacketDevice();
    copied = copyToPRDsLocked(prds, identify);
  } else if (ata == kATAPacket) {
    ATAPIReply reply = atapiCommand(cdb, sectors());
    if (auto* data = std::get_if<ATAPIData>(&reply)) {
      copied = copyToPRDsLocked(prds, data->bytes);
    } else if (auto* read = std::get_if<ATAPIRead>(&reply)) {
      copied = readToPRDsLocked(prds, read->sector, read->count);
    }
  } else if (ataSucceedsWithoutData(ata)) {
    copied = 0;
  }

  const bool ok = copied.has_value();
  // PRDBC is a 32-bit field; no READ that fits the medium of a DVD comes near it.
  storeLE(header + 4, 4, ok ? static_cast<uint32_t>(*copied) : 0);
  const uint8_t status = ok ? (kStatusDRDY | kStatusDSC) : (kStatusERR | kStatusDRDY | kStatusDSC);
  const uint8_t error = ok ? 0 : kErrorABRT;
  // The task file keeps the status in its low byte and the error in the next one.
  regs_.pxTFD = static_cast<uint32_t>(error) << 8 | status;
  // Without FIS receive enabled, or with an unmapped receive area, the completion FIS is skipped.
  // The registers still report the result.
  if (regs_.pxCMD & PxCMD_FRE) {
    if (uint8_t* d2h = guest(regs_.fb + kReceivedD2HOffset, sizeof(D2HRegisterFIS))) {
      uint8_t bytes[sizeof(D2HRegisterFIS)] = {kFISRegD2H, 0x40, status, error};
      std::memcpy(d2h, bytes, sizeof bytes);
    }
  }
  regs_.pxIS |= ok ? PxIS_DHRS : (PxIS_DHRS | PxIS_TFES);
}

std::optional<uint64_t> AHCIController::copyToPRDsLocked(const PRDTable& prds,
                                                         std::span<const uint8_t> data) {
  uint64_t done = 0;
  // Ends at whichever runs out first. A 36-byte answer with a single 20-byte entry copies 20 and
  // still succeeds, with 20 as the reported count. If a later entry is unmapped the command fails,
  // but entries already filled stay written.
  for (uint32_t i = 0; i < prds.count && done < data.size(); ++i) {
    auto prd = prds.at(i);
    uint64_t n = std::min<uint64_t>(prd.length, data.size() - done);
    uint8_t* p = guest(prd.address, n);
    if (!p) return std::nullopt;
    std::memcpy(p, data.data() + done, static_cast<size_t>(n));
    done += n;
  }
  return done;
}

std::optional<uint64_t> AHCIController::readToPRDsLocked(const PRDTable& prds, uint64_t sector,
                                                         uint64_t count) {
  // The request was checked against the medium, so neither product overflows. Only what the
  // PRDs can take is read, directly into them: a guest asking for the whole image with a small
  // buffer costs no host memory.
  const uint64_t want = count * kSectorSize;
  // Sector 16 with a count of 2 starts at byte 32768 and wants 4096 bytes.
  const uint64_t offset = sector * kSectorSize;
  uint64_t done = 0;
  for (uint32_t i = 0; i < prds.count && done < want; ++i) {
    auto prd = prds.at(i);
    uint64_t n = std::min<uint64_t>(prd.length, want - done);
    uint8_t* p = guest(prd.address, n);
    if (!p) return std::nullopt;
    // A host read error is logged through hostErrors_ and reaches the guest only as an aborted
    // command.
    if (!preadFully(image_.fd(), p, n, offset + done)) {
      hostErrors_.report("okuma", errno);
      return std::nullopt;
    }
    done += n;
  }
  return done;
}

void AHCIController::updateInterruptLocked() {
  bool pending = (regs_.pxIS & regs_.pxIE) != 0 && (regs_.ghc & GHC_IE) != 0;
  if (pending) regs_.isGlobal |= 1;
  // The line is driven only when the level changes, so repeated calls with the same state have no
  // effect.
  if (pending != irqLevel_) {
    irqLevel_ = pending;
    intx_.set(pending);
  }
}

void AHCIController::snapshotSave(StateWriter& w) {
  std::lock_guard<std::mutex> guard(lock_);
  const Registers& r = regs_;
  // The size goes first so that restoring can refuse a different image before it reads any
  // register. The order of the fields below must match snapshotRestore exactly.
  w.u64(sectors());
  w.u32(r.ghc);
  w.u32(r.isGlobal);
  w.u64(r.clb);
  w.u64(r.fb);
  for (uint32_t v : {r.pxIS, r.pxIE, r.pxCMD, r.pxTFD, r.pxSCTL, r.pxSERR, r.pxCI, r.pxSACT}) w.u32(v);
  w.boolean(irqLevel_);
}

void AHCIController::snapshotRestore(StateReader& reader, uint32_t /*version*/) {
  uint64_t saved = reader.u64();
  if (saved != sectors()) {
    throw SuspendError::mismatch("AHCI CD görüntüsü değişmiş: kayıtta " + std::to_string(saved) +
                                 ", şimdi " + std::to_string(sectors()) + " sektör");
  }
  // Everything is read into locals first: a truncated or corrupt stream throws here and leaves the
  // running controller state as it was.
  Registers r;
  r.ghc = reader.u32();
  r.isGlobal = reader.u32();
  r.clb = reader.u64();
  r.fb = reader.u64();
  for (uint32_t* v : {&r.pxIS, &r.pxIE, &r.pxCMD, &r.pxTFD, &r.pxSCTL, &r.pxSERR, &r.pxCI, &r.pxSACT}) {
    *v = reader.u32();
  }
  bool level = reader.boolean();
  std::lock_guard<std::mutex> guard(lock_);
  regs_ = r;
  // Only the remembered level is restored; the line itself is not driven until snapshotResumed.
  irqLevel_ = level;
}

void AHCIController::snapshotResumed() {
  std::lock_guard<std::mutex> guard(lock_);
  // updateInterruptLocked would see no change from the restored level and stay silent, so a raised
  // line has to be set here explicitly.
  if (irqLevel_) intx_.set(true);
}

}  // namespace davoz
