// Fuzzes the variable store parser and the views built on it. The first byte chooses how the
// rest is used: as a whole variable file, or as the record area of an otherwise valid store
// (which reaches the record scan, the views and the rebuild on most inputs).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/creation/UEFIBootOptions.h"
#include "core/creation/UEFIVariableStore.h"

using namespace kelto;

namespace {

const EFIVarsLayout kSmall{.fileSize = 0x3000, .blockSize = 0x1000, .numBlocks = 3,
                           .headerLength = 72, .storeRegion = 0x1000, .ftwWorkingSize = 0x1000};

void exercise(const EFIVarStoreInfo& info) {
  auto live = info.live();
  (void)info.bootEntries();
  (void)info.bootOrder();
  (void)info.secureBootKeys();
  for (const auto& v : info.variables) (void)v.vendorString();
  // A rebuild holds exactly the live variables, in order, as added records.
  if (auto rebuilt = EFIVarStore::rebuild(info, kSmall)) {
    auto back = EFIVarStore::parse(*rebuilt, kSmall.storeRegion);
    if (back.variables.size() != live.size()) __builtin_trap();
    for (size_t i = 0; i < live.size(); ++i) {
      if (back.variables[i].state != 0x3F || back.variables[i].data != live[i].data ||
          back.variables[i].name != live[i].name)
        __builtin_trap();
    }
  } else if (info.liveBytes() <= kSmall.storeSize() - 28) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  (void)EFIBootEntry::decode(0, rest);
  if (mode & 1) {
    try {
      exercise(EFIVarStore::parse(rest, static_cast<int64_t>(mode) << 8));
    } catch (const EFIVarStoreError&) {
    }
    return 0;
  }
  static const std::vector<uint8_t> blank = EFIVarStore::blank(kSmall);
  std::vector<uint8_t> store = blank;
  const size_t room = static_cast<size_t>(kSmall.storeRegion) - 100;
  std::memcpy(store.data() + 100, rest.data(), rest.size() < room ? rest.size() : room);
  try {
    exercise(EFIVarStore::parse(store, kSmall.storeRegion));
  } catch (const EFIVarStoreError& e) {
    if (e.errorCase() != EFIVarStoreError::Case::corrupt) __builtin_trap();  // header is valid
  }
  return 0;
}
