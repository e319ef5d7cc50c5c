#include "dravo/EFIBootOption.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/creation/UEFIVariableStore.h"

namespace dravo {

namespace {

constexpr uint64_t kSector = 512;
// Authenticated variable header: StartId, State, Reserved, Attributes, MonotonicCount,
// TimeStamp, PubKeyIndex, NameSize, DataSize, VendorGuid.
constexpr size_t kVariableHeader = 60;
constexpr uint8_t kAdded = 0x3F;
// Non-volatile, boot-service and runtime access: what the boot manager's variables carry.
constexpr uint32_t kBootVariableAttributes = 0x7;
constexpr uint32_t kLoadOptionActive = 0x1;

uint32_t le32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24; }
uint64_t le64(const uint8_t* b) { return le32(b) | uint64_t{le32(b + 4)} << 32; }

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}

// UTF-16LE with a terminating NUL. The texts here are paths and command lines: ASCII; anything
// else becomes '?' rather than a broken code unit.
std::vector<uint8_t> ucs2(const std::string& text) {
  std::vector<uint8_t> out;
  for (unsigned char c : text) put16(out, c < 0x80 ? c : '?');
  put16(out, 0);
  return out;
}

bool readAt(int fd, uint64_t offset, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

kelto::EFIVariable variable(const std::string& name, std::span<const uint8_t> data) {
  kelto::EFIVariable v;
  v.name = name;
  const auto& vendor = kelto::EFIVarGUID::globalVariable();
  v.vendor.assign(vendor.begin(), vendor.end());
  v.attributes = kBootVariableAttributes;
  v.state = kAdded;
  v.data.assign(data.begin(), data.end());
  const std::vector<uint8_t> encodedName = ucs2(name);
  std::vector<uint8_t>& r = v.record;
  put16(r, 0x55AA);
  r.push_back(kAdded);
  r.push_back(0);
  put32(r, v.attributes);
  r.resize(r.size() + 8 + 16 + 4, 0);  // MonotonicCount, TimeStamp, PubKeyIndex
  put32(r, static_cast<uint32_t>(encodedName.size()));
  put32(r, static_cast<uint32_t>(data.size()));
  r.insert(r.end(), v.vendor.begin(), v.vendor.end());
  r.insert(r.end(), encodedName.begin(), encodedName.end());
  r.insert(r.end(), data.begin(), data.end());
  return v;
}

bool globalVendor(const kelto::EFIVariable& v) {
  const auto& global = kelto::EFIVarGUID::globalVariable();
  return std::equal(v.vendor.begin(), v.vendor.end(), global.begin(), global.end());
}

bool isGlobal(const kelto::EFIVariable& v, const std::string& name) { return v.name == name && globalVendor(v); }

}  // namespace

std::optional<GPTPartition> readGPTPartition(const std::string& path, uint32_t number, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  uint8_t header[92];
  if (!readAt(fd, kSector, header, sizeof header) || std::memcmp(header, "EFI PART", 8) != 0) {
    why = "GPT başlığı yok";
    return std::nullopt;
  }
  const uint64_t entriesLBA = le64(header + 72);
  const uint32_t count = le32(header + 80);
  const uint32_t entrySize = le32(header + 84);
  if (number == 0 || number > count || entrySize < 128 || entrySize > 4096 || entriesLBA > (UINT64_MAX / kSector) - 1) {
    why = "bölüm " + std::to_string(number) + " yok";
    return std::nullopt;
  }
  std::vector<uint8_t> entry(entrySize);
  const uint64_t at = entriesLBA * kSector + uint64_t{number - 1} * entrySize;
  if (!readAt(fd, at, entry.data(), entry.size())) {
    why = "bölüm tablosu okunamadı";
    return std::nullopt;
  }
  GPTPartition p;
  p.number = number;
  p.firstLBA = le64(entry.data() + 32);
  p.lastLBA = le64(entry.data() + 40);
  std::copy_n(entry.begin() + 16, 16, p.uniqueGUID.begin());
  const bool unused = std::all_of(entry.begin(), entry.begin() + 16, [](uint8_t b) { return b == 0; });
  if (unused || p.lastLBA < p.firstLBA) {
    why = "bölüm " + std::to_string(number) + " boş";
    return std::nullopt;
  }
  return p;
}

std::vector<uint8_t> efiLoadOption(const std::string& description, const GPTPartition& partition,
                                   const std::string& file, const std::string& loadOptions) {
  // Device path (UEFI 2.10, 10.3.5): hard drive (media 4/1, GPT signature), file path (4/4), end.
  std::vector<uint8_t> path;
  path.push_back(4);
  path.push_back(1);
  put16(path, 42);
  put32(path, partition.number);
  put64(path, partition.firstLBA);
  put64(path, partition.lastLBA - partition.firstLBA + 1);
  path.insert(path.end(), partition.uniqueGUID.begin(), partition.uniqueGUID.end());
  path.push_back(2);  // GPT
  path.push_back(2);  // GUID signature
  const std::vector<uint8_t> name = ucs2(file);
  path.push_back(4);
  path.push_back(4);
  put16(path, static_cast<uint16_t>(4 + name.size()));
  path.insert(path.end(), name.begin(), name.end());
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});

  std::vector<uint8_t> option;
  put32(option, kLoadOptionActive);
  put16(option, static_cast<uint16_t>(path.size()));
  const std::vector<uint8_t> title = ucs2(description);
  option.insert(option.end(), title.begin(), title.end());
  option.insert(option.end(), path.begin(), path.end());
  if (!loadOptions.empty()) {
    // The stub reads its command line up to the end of the data; no NUL needed, none harmful.
    const std::vector<uint8_t> text = ucs2(loadOptions);
    option.insert(option.end(), text.begin(), text.end());
  }
  return option;
}

std::vector<uint8_t> withFirstBootOption(std::span<const uint8_t> store, std::span<const uint8_t> option,
                                         uint16_t& number) {
  // The published firmware ships its store unformatted (all zero bytes) and formats it on first
  // boot; such a store starts as the empty store of the same layout.
  std::vector<uint8_t> formatted;
  if (std::all_of(store.begin(), store.end(), [](uint8_t b) { return b == 0; })) {
    if (static_cast<int64_t>(store.size()) != kelto::EFIVarsLayout::tavrin.fileSize)
      throw std::runtime_error("biçimlenmemiş depo beklenen boyutta değil");
    formatted = kelto::EFIVarStore::blank(kelto::EFIVarsLayout::tavrin);
    store = formatted;
  }
  kelto::EFIVarStoreInfo info = kelto::EFIVarStore::parse(store);
  std::vector<kelto::EFIVariable> live = info.live();
  std::vector<uint16_t> order = info.bootOrder();
  std::vector<bool> taken(0x10000, false);
  for (const auto& v : live) {
    if (v.name.size() != 8 || !v.name.starts_with("Boot") || !globalVendor(v)) continue;
    unsigned n = 0;
    bool hex = true;
    for (char c : v.name.substr(4)) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) hex = false;
      n = n * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
    }
    if (hex) taken[n] = true;
  }
  uint32_t free = 0;
  while (free < 0x10000 && taken[free]) ++free;
  if (free == 0x10000) throw std::runtime_error("boş Boot#### numarası yok");
  number = static_cast<uint16_t>(free);
  char name[9];
  std::snprintf(name, sizeof name, "Boot%04X", number);

  order.erase(std::remove(order.begin(), order.end(), number), order.end());
  order.insert(order.begin(), number);
  std::vector<uint8_t> orderData;
  for (uint16_t n : order) put16(orderData, n);

  std::erase_if(live, [](const kelto::EFIVariable& v) { return isGlobal(v, "BootOrder"); });
  live.push_back(variable(name, option));
  live.push_back(variable("BootOrder", orderData));
  info.variables = std::move(live);

  kelto::EFIVarsLayout layout;
  layout.fileSize = static_cast<int64_t>(store.size());
  layout.blockSize = info.blockSize;
  layout.numBlocks = info.numBlocks;
  layout.headerLength = info.headerLength;
  layout.storeRegion = info.headerLength + info.storeSize;
  layout.ftwWorkingSize = info.hasFTWHeader ? info.blockSize : 0;
  auto rebuilt = kelto::EFIVarStore::rebuild(info, layout);
  if (!rebuilt) throw std::runtime_error("değişkenler depoya sığmıyor");
  return *rebuilt;
}

}  // namespace dravo
