// Both layouts of the finished tables: the loader files the firmware relocates itself, and one
// blob at a fixed guest-physical address.
#include "vmm/machine/ACPILoader.h"

namespace davoz {

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t align(uint64_t x, uint64_t to) { return (x + to - 1) / to * to; }

void storeLE(Bytes& out, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Pads dst with zeros up to offset, then writes the table there.
void place(Bytes& dst, uint64_t offset, const Bytes& table) {
  if (dst.size() < offset) dst.resize(offset, 0);
  dst.insert(dst.end(), table.begin(), table.end());
}

class Script {
 public:
  void allocate(std::string_view file, uint32_t alignment, ACPILoader::Zone zone) {
    size_t at = begin(ACPILoader::allocate);
    name(at + 4, file);
    storeLE(bytes_, at + 60, alignment, 4);
    bytes_[at + 64] = zone;
  }
  void addPointer(std::string_view dst, std::string_view src, uint32_t offset, uint8_t size) {
    size_t at = begin(ACPILoader::addPointer);
    name(at + 4, dst);
    name(at + 60, src);
    storeLE(bytes_, at + 116, offset, 4);
    bytes_[at + 120] = size;
  }
  void addChecksum(std::string_view file, uint32_t checksumAt, uint32_t start, uint32_t length) {
    size_t at = begin(ACPILoader::addChecksum);
    name(at + 4, file);
    storeLE(bytes_, at + 60, checksumAt, 4);
    storeLE(bytes_, at + 64, start, 4);
    storeLE(bytes_, at + 68, length, 4);
  }
  Bytes take() { return std::move(bytes_); }

 private:
  size_t begin(uint32_t command) {
    size_t at = bytes_.size();
    bytes_.resize(at + ACPILoader::commandSize, 0);
    storeLE(bytes_, at, command, 4);
    return at;
  }
  // At most nameField - 1 bytes, so the field always ends in a zero.
  void name(size_t at, std::string_view file) {
    const size_t n = std::min(file.size(), ACPILoader::nameField - 1);
    std::copy(file.begin(), file.begin() + n, bytes_.begin() + at);
  }
  Bytes bytes_;
};

}  // namespace

ACPILoader::Output ACPILoader::build(const ACPIBuilder::Config& config) {
  const bool withMCFG = config.pci.has_value();
  const Bytes madt = ACPIBuilder::madt(config);
  const Bytes gtdt = ACPIBuilder::gtdt(config);
  const Bytes spcr = ACPIBuilder::spcr(config);
  const Bytes dsdt = ACPIBuilder::dsdt(config);
  const Bytes mcfg = withMCFG ? ACPIBuilder::mcfg(*config.pci) : Bytes{};

  const size_t entries = withMCFG ? 5 : 4;
  const uint64_t xsdtLength = 36 + 8 * entries;
  const uint64_t fadtAt = align(xsdtLength, 8);
  const uint64_t madtAt = align(fadtAt + 276, 8);
  const uint64_t gtdtAt = align(madtAt + madt.size(), 8);
  const uint64_t spcrAt = align(gtdtAt + gtdt.size(), 8);
  const uint64_t mcfgAt = withMCFG ? align(spcrAt + spcr.size(), 8) : 0;
  const uint64_t dsdtAt = withMCFG ? align(mcfgAt + mcfg.size(), 8) : align(spcrAt + spcr.size(), 8);

  std::vector<uint64_t> pointers{fadtAt, madtAt, gtdtAt, spcrAt};
  if (withMCFG) pointers.push_back(mcfgAt);
  const Bytes xsdt = ACPIBuilder::xsdt(pointers);
  const Bytes fadt = ACPIBuilder::fadt(dsdtAt);

  struct Placed {
    uint64_t offset;
    const Bytes* table;
  };
  std::vector<Placed> order{{0, &xsdt},      {fadtAt, &fadt}, {madtAt, &madt},
                            {gtdtAt, &gtdt}, {spcrAt, &spcr}};
  if (withMCFG) order.push_back({mcfgAt, &mcfg});
  order.push_back({dsdtAt, &dsdt});

  Output out;
  for (const auto& p : order) {
    place(out.tables, p.offset, *p.table);
    // The firmware computes every checksum after relocating the pointers.
    out.tables[p.offset + 9] = 0;
  }
  out.rsdp = ACPIBuilder::rsdp(0);
  out.rsdp[8] = 0;
  out.rsdp[32] = 0;

  Script script;
  script.allocate(rsdpFile, 16, fseg);
  script.allocate(tablesFile, 64, high);
  for (size_t k = 0; k < pointers.size(); ++k) {
    script.addPointer(tablesFile, tablesFile, static_cast<uint32_t>(36 + 8 * k), 8);
  }
  script.addPointer(tablesFile, tablesFile, static_cast<uint32_t>(fadtAt + 40), 4);
  script.addPointer(tablesFile, tablesFile, static_cast<uint32_t>(fadtAt + 140), 8);
  script.addPointer(rsdpFile, tablesFile, 24, 8);
  for (const auto& p : order) {
    script.addChecksum(tablesFile, static_cast<uint32_t>(p.offset + 9),
                       static_cast<uint32_t>(p.offset), static_cast<uint32_t>(p.table->size()));
  }
  // The short checksum first: the extended one covers byte 8.
  script.addChecksum(rsdpFile, 8, 0, 20);
  script.addChecksum(rsdpFile, 32, 0, 36);
  out.loader = script.take();
  return out;
}

ACPIBuilder::Layout ACPIBuilder::build(uint64_t at, const Config& config) {
  const uint64_t b = align(at, 16);
  const Bytes madt = ACPIBuilder::madt(config);
  const Bytes gtdt = ACPIBuilder::gtdt(config);
  const Bytes spcr = ACPIBuilder::spcr(config);
  const Bytes dsdt = ACPIBuilder::dsdt(config);
  const uint64_t xsdtAt = b + 40;
  const uint64_t fadtAt = b + 112;
  const uint64_t madtAt = b + 392;
  const uint64_t gtdtAt = align(madtAt + madt.size(), 8);
  const uint64_t spcrAt = align(gtdtAt + gtdt.size(), 8);
  const uint64_t dsdtAt = align(spcrAt + spcr.size(), 8);

  const std::vector<uint64_t> pointers{fadtAt, madtAt, gtdtAt, spcrAt};
  const Bytes xsdt = checksummed(ACPIBuilder::xsdt(pointers));
  const Bytes fadt = ACPIBuilder::fadt(dsdtAt);
  const Bytes rsdp = ACPIBuilder::rsdp(xsdtAt);

  Layout out;
  out.rsdp = b;
  for (const auto& [address, table] :
       std::vector<std::pair<uint64_t, const Bytes*>>{{b, &rsdp},
                                                     {xsdtAt, &xsdt},
                                                     {fadtAt, &fadt},
                                                     {madtAt, &madt},
                                                     {gtdtAt, &gtdt},
                                                     {spcrAt, &spcr},
                                                     {dsdtAt, &dsdt}}) {
    place(out.blob, address - at, *table);
  }
  return out;
}

}  // namespace davoz
