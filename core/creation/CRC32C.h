#pragma once
// CRC-32C (Castagnoli): reflected, polynomial 0x82F63B78, initial value and final complement
// 0xFFFFFFFF, the checksum of iSCSI and of VHDX headers and region tables.
#include <cstdint>
#include <span>

namespace kelto::DiskImport {

uint32_t crc32c(std::span<const uint8_t> bytes);

}  // namespace kelto::DiskImport
