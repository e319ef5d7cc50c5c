#pragma once
// Builders for hand-made variable stores, shared by the UEFI tests. They write the on-disk
// structures field by field so that the tests do not lean on the code under test.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/creation/UEFIVariableStore.h"

namespace kelto::uefitest {

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{get16(b, at)} | (uint32_t{get16(b, at + 2)} << 16);
}

inline std::vector<uint8_t> utf16(const std::u16string& s, bool nul = true) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (nul) out.insert(out.end(), {0, 0});
  return out;
}

// On-disk bytes of a GUID written in registry text, converted by hand.
inline std::vector<uint8_t> guid(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < 32; i += 2) raw.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return {raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6],
          raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}
inline const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
inline const std::string kSecurityDb = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
inline const std::string kOther = "01234567-89ab-cdef-0123-456789abcdef";

struct Rec {
  std::vector<uint8_t> name;  // UTF-16LE bytes as stored (usually with the NUL)
  std::string vendor = kGlobal;
  uint8_t state = 0x3F;
  std::vector<uint8_t> data;
  uint32_t attributes = 7;
};

inline Rec rec(const std::u16string& name, std::vector<uint8_t> data, uint8_t state = 0x3F,
               const std::string& vendor = kGlobal) {
  return Rec{utf16(name), vendor, state, std::move(data)};
}

inline std::vector<uint8_t> recordBytes(const Rec& r) {
  std::vector<uint8_t> b(60, 0);
  put16(b, 0, 0x55AA);
  b[2] = r.state;
  put32(b, 4, r.attributes);
  b[8] = 0x11;   // MonotonicCount
  b[16] = 0xE5;  // TimeStamp (year low byte)
  b[32] = 0x22;  // PubKeyIndex
  put32(b, 36, static_cast<uint32_t>(r.name.size()));
  put32(b, 40, static_cast<uint32_t>(r.data.size()));
  auto g = guid(r.vendor);
  std::copy(g.begin(), g.end(), b.begin() + 44);
  b.insert(b.end(), r.name.begin(), r.name.end());
  b.insert(b.end(), r.data.begin(), r.data.end());
  return b;
}

// The records laid out after the store header of `store` (a blank store), 4-byte aligned.
inline std::vector<uint8_t> withRecords(std::vector<uint8_t> store, const std::vector<Rec>& recs,
                                        size_t headerLength = 72) {
  size_t at = headerLength + 28;
  for (const auto& r : recs) {
    auto bytes = recordBytes(r);
    std::copy(bytes.begin(), bytes.end(), store.begin() + at);
    at = (at + bytes.size() + 3) & ~size_t{3};
  }
  return store;
}

// Sets the firmware-volume header checksum so the first `headerLength` bytes sum to 0.
inline void fixChecksum(std::vector<uint8_t>& b, size_t headerLength = 72) {
  put16(b, 50, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + get16(b, i));
  put16(b, 50, static_cast<uint16_t>(0x10000 - sum));
}

// Bit-by-bit CRC-32 (IEEE 802.3, reflected), independent of the table-driven one.
inline uint32_t slowCRC32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline std::string debianStore(const std::string& name) { return "/usr/share/AAVMF/" + name; }

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    out.resize(size > 0 ? static_cast<size_t>(size) : 0);
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
  }
  return out;
}

}  // namespace kelto::uefitest
