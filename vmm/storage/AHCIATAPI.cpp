#include "vmm/storage/AHCIATAPI.h"

#include <string_view>

namespace davoz::ahci {
namespace {

void putBE16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

void putBE32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t be32(std::span<const uint8_t, 12> cdb, size_t at) {
  return static_cast<uint32_t>(cdb[at]) << 24 | static_cast<uint32_t>(cdb[at + 1]) << 16 |
         static_cast<uint32_t>(cdb[at + 2]) << 8 | cdb[at + 3];
}

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// MMC: a READ whose range leaves the medium is refused as a whole.
ATAPIReply readReply(uint64_t sector, uint64_t count, uint64_t sectors) {
  uint64_t end = 0;
  if (__builtin_add_overflow(sector, count, &end) || end > sectors) return ATAPIFail{};
  return ATAPIRead{sector, count};
}

std::vector<uint8_t> readTOC(std::span<const uint8_t, 12> cdb, uint64_t sectors) {
  const int format = cdb[2] & 0x0F;
  const bool msf = (cdb[1] & 0x02) != 0;
  const uint8_t startTrack = cdb[6];
  const bool session = format == 1 || (format == 0 && (cdb[9] & 0xC0) == 0x40);
  std::vector<uint8_t> out(4, 0);
  auto descriptor = [&](uint8_t track, uint64_t address) {
    const uint8_t head[4] = {0x00, 0x14, track, 0x00};  // ADR 1, data track
    out.insert(out.end(), head, head + 4);
    auto a = tocAddress(address, msf);
    out.insert(out.end(), a.begin(), a.end());
  };
  out[2] = 1;
  out[3] = 1;
  if (session) {
    descriptor(1, 0);
  } else {
    if (startTrack <= 1) descriptor(1, 0);
    descriptor(0xAA, static_cast<uint32_t>(sectors));
  }
  putBE16(out, 0, static_cast<uint32_t>(out.size() - 2));
  return out;
}

void putATAString(std::array<uint8_t, 512>& data, int firstWord, int words, std::string_view text) {
  for (int i = 0; i < 2 * words; ++i) {
    char c = i < static_cast<int>(text.size()) ? text[static_cast<size_t>(i)] : ' ';
    // ATA strings put the first character of each pair in the word's high byte.
    data[static_cast<size_t>(2 * firstWord + (i ^ 1))] = static_cast<uint8_t>(c);
  }
}

void putWord(std::array<uint8_t, 512>& data, int word, uint16_t value) {
  data[static_cast<size_t>(2 * word)] = static_cast<uint8_t>(value);
  data[static_cast<size_t>(2 * word + 1)] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

std::array<uint8_t, 4> tocAddress(uint64_t address, bool msf) {
  if (!msf) {
    auto a = static_cast<uint32_t>(address);
    return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
            static_cast<uint8_t>(a)};
  }
  // The largest address an MSF field can hold is 255:59:74.
  if (address > 1151849) return {0x00, 0xFF, 0x3B, 0x4A};
  uint64_t frames = address + 150;
  return {0x00, static_cast<uint8_t>(frames / (75 * 60)), static_cast<uint8_t>(frames / 75 % 60),
          static_cast<uint8_t>(frames % 75)};
}

ATAPIReply atapiCommand(std::span<const uint8_t, 12> cdb, uint64_t sectors) {
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x1B:  // START STOP UNIT
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
    case 0x2A:  // WRITE(10): the medium is read-only, nothing is written
    case 0x35:  // SYNCHRONIZE CACHE
    case 0x55:  // MODE SELECT(10)
    case 0x5B:  // CLOSE TRACK/SESSION
    case 0xAC:  // GET PERFORMANCE
    case 0xBD:  // MECHANISM STATUS
      return ATAPIData{};
    case 0x03: {  // REQUEST SENSE: no sense data is kept
      std::vector<uint8_t> out(18, 0);
      out[0] = 0x70;
      out[7] = 10;
      return ATAPIData{out};
    }
    case 0x12: {  // INQUIRY
      std::vector<uint8_t> out{0x05, 0x80, 0x05, 0x32, 0x1F, 0x00, 0x00, 0x00};
      append(out, "KELTO   ");
      append(out, "Virtual DVD-ROM ");
      append(out, "1.0 ");
      return ATAPIData{out};
    }
    case 0x1A:  // MODE SENSE(6)
      return ATAPIData{std::vector<uint8_t>(8, 0)};
    case 0x5A:  // MODE SENSE(10)
      return ATAPIData{std::vector<uint8_t>(12, 0)};
    case 0x25: {  // READ CAPACITY(10)
      std::vector<uint8_t> out(8, 0);
      putBE32(out, 0, static_cast<uint32_t>(sectors - 1));
      putBE32(out, 4, kSectorSize);
      return ATAPIData{out};
    }
    case 0x28:  // READ(10)
      return readReply(be32(cdb, 2), static_cast<uint64_t>(cdb[7]) << 8 | cdb[8], sectors);
    case 0xA8:  // READ(12)
      return readReply(be32(cdb, 2), be32(cdb, 6), sectors);
    case 0x43:  // READ TOC/PMA/ATIP
      return ATAPIData{readTOC(cdb, sectors)};
    case 0x46:  // GET CONFIGURATION: current profile DVD-ROM
      return ATAPIData{{0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10}};
    case 0x4A:  // GET EVENT STATUS NOTIFICATION: media class, no event, media present
      return ATAPIData{{0x00, 0x06, 0x04, 0x10, 0x00, 0x02, 0x00, 0x00}};
    case 0x51: {  // READ DISC INFORMATION
      std::vector<uint8_t> out(34, 0);
      putBE16(out, 0, 0x0020);
      out[2] = 0x0E;  // complete disc, complete last session
      out[3] = 1;
      out[4] = 1;
      out[5] = 1;
      out[6] = 1;
      for (size_t i = 16; i < 24; ++i) out[i] = 0xFF;
      return ATAPIData{out};
    }
    case 0x52: {  // READ TRACK INFORMATION: the one data track, whatever was asked
      std::vector<uint8_t> out(36, 0);
      putBE16(out, 0, 0x0022);
      out[2] = 1;
      out[3] = 1;
      out[5] = 0x04;
      out[6] = 0x01;
      putBE32(out, 24, static_cast<uint32_t>(sectors));
      putBE32(out, 28, static_cast<uint32_t>(sectors - 1));
      return ATAPIData{out};
    }
    default:
      return ATAPIFail{};
  }
}

bool ataSucceedsWithoutData(uint8_t command) {
  switch (command) {
    case 0x00:  // NOP
    case 0x08:  // DEVICE RESET
    case 0x90:  // EXECUTE DEVICE DIAGNOSTIC
    case 0xE0:  // STANDBY IMMEDIATE
    case 0xE1:  // IDLE IMMEDIATE
    case 0xE3:  // IDLE
    case 0xE5:  // CHECK POWER MODE
    case 0xE6:  // SLEEP
    case 0xE7:  // FLUSH CACHE
    case 0xEA:  // FLUSH CACHE EXT
    case 0xEF:  // SET FEATURES
      return true;
    default:
      return false;
  }
}

std::array<uint8_t, 512> identifyPacketDevice() {
  std::array<uint8_t, 512> data{};
  putWord(data, 0, 0x8580);  // ATAPI, CD/DVD, removable, 12-byte packets
  putATAString(data, 10, 10, "KELTO0000001");
  putATAString(data, 23, 4, "1.0");
  putATAString(data, 27, 20, "KELTO Virtual DVD-ROM");
  putWord(data, 49, 0x0300);  // LBA and DMA
  putWord(data, 53, 3);       // words 54-58 and 64-70 valid
  putWord(data, 63, 7);       // multiword DMA 0-2
  putWord(data, 64, 3);       // PIO 3 and 4
  putWord(data, 80, 0x01F0);  // ATA/ATAPI-4 to -8
  return data;
}

}  // namespace davoz::ahci
