// Locating the engine's page-size field and checking it in a scratch arm64 engine.
#include "platform/hypervisor/EnginePage.h"

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Log.h"
#include "platform/hypervisor/LibrarySymbol.h"

namespace hypervisor {

namespace {

struct PageLocated {
  std::optional<EnginePage> page;
  std::string problem;
};

// The one int of a fresh 32-bit ARM engine's state that the page-size setting writes.
std::optional<size_t> bitsBySetting(std::string& problem) {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) {
    problem = "no scratch 32-bit ARM engine";
    return std::nullopt;
  }
  const size_t usable = malloc_usable_size(uc);
  std::vector<uint8_t> before(usable);
  std::memcpy(before.data(), uc, usable);
  std::optional<size_t> found;
  if (uc_ctl(uc, UC_CTL_WRITE(UC_CTL_UC_PAGE_SIZE, 1), uint32_t{1} << EnginePage::kBits) !=
      UC_ERR_OK) {
    problem = "the page-size setting was refused for a 32-bit ARM engine";
  } else {
    const auto* after = reinterpret_cast<const uint8_t*>(uc);
    std::vector<size_t> changed;
    for (size_t i = 0; i < usable; ++i)
      if (before[i] != after[i]) changed.push_back(i);
    const bool oneInt = changed.size() == 1 && changed[0] % sizeof(int32_t) == 0;
    int32_t value = 0;
    if (oneInt) std::memcpy(&value, after + changed[0], sizeof value);
    // The library counts the setting's bits one too many (4 KiB becomes 13); either count names
    // the field, which is then written with the right one.
    if (oneInt && (value == EnginePage::kBits || value == EnginePage::kBits + 1))
      found = changed[0];
    else
      problem = "the page-size setting did not change one page-bits field";
  }
  uc_close(uc);
  return found;
}

// A scratch arm64 engine with the field written: the library must report 4 KiB and run a
// program whose straight line crosses a 4 KiB boundary.
bool checkedOnArm64(const EnginePage& page, std::string& problem) {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc) != UC_ERR_OK) {
    problem = "no scratch arm64 engine";
    return false;
  }
  const auto* field = reinterpret_cast<const uint8_t*>(uc) + page.bitsOffset;
  int32_t unset = -1;
  std::memcpy(&unset, field, sizeof unset);
  bool ok = unset == 0;
  if (!ok) problem = "the field is already set in a fresh arm64 engine";
  uint32_t size = 0;
  if (ok) {
    page.attach(uc);
    ok = uc_ctl(uc, UC_CTL_READ(UC_CTL_UC_PAGE_SIZE, 1), &size) == UC_ERR_OK &&
         size == uint32_t{1} << EnginePage::kBits;
    if (!ok) problem = "an arm64 engine with the field written does not report a 4 KiB page";
  }
  if (ok) {
    // Two movs before the boundary, an add after it.
    constexpr uint64_t kBase = 0x10000, kStart = kBase + 0x1000 - 8;
    const uint32_t code[] = {0xD2800020 /* mov x0, #1 */, 0xD2800041 /* mov x1, #2 */,
                             0x8B010000 /* add x0, x0, x1 */};
    uint64_t x0 = 0;
    ok = uc_mem_map(uc, kBase, 0x2000, UC_PROT_ALL) == UC_ERR_OK &&
         uc_mem_write(uc, kStart, code, sizeof code) == UC_ERR_OK &&
         uc_emu_start(uc, kStart, kStart + sizeof code, 0, 0) == UC_ERR_OK &&
         uc_reg_read(uc, UC_ARM64_REG_X0, &x0) == UC_ERR_OK && x0 == 3;
    if (!ok) problem = "an arm64 engine with 4 KiB pages did not run across a page boundary";
  }
  uc_close(uc);
  return ok;
}

PageLocated locatePage() {
  PageLocated out;
  if (!knownLibraryBuild()) {
    out.problem = "another build of the engine library";
    return out;
  }
  const std::optional<size_t> offset = bitsBySetting(out.problem);
  if (!offset) return out;
  EnginePage page;
  page.bitsOffset = *offset;
  if (checkedOnArm64(page, out.problem)) out.page = page;
  return out;
}

const PageLocated& located() {
  static std::once_flag once;
  static PageLocated result;
  std::call_once(once, [] { result = locatePage(); });
  return result;
}

}  // namespace

const EnginePage* EnginePage::get() {
  const PageLocated& l = located();
  return l.page ? &*l.page : nullptr;
}

std::string EnginePage::problem() { return located().problem; }

bool EnginePage::applyTo(uc_engine* uc) {
  uint32_t size = 0;
  if (uc_ctl(uc, UC_CTL_WRITE(UC_CTL_UC_PAGE_SIZE, 1), uint32_t{1} << kBits) == UC_ERR_OK &&
      uc_ctl(uc, UC_CTL_READ(UC_CTL_UC_PAGE_SIZE, 1), &size) == UC_ERR_OK && size == uint32_t{1} << kBits) {
    return true;
  }
  if (const EnginePage* page = get()) {
    page->attach(uc);
    return true;
  }
  static std::once_flag told;
  std::call_once(told, [] {
    base::logWarning(base::LogTag::none,
                     "engine: 4 KiB pages not available, translating with the library's 1 KiB pages (" + problem() +
                         "); guests run slower");
  });
  return false;
}

void EnginePage::attach(uc_engine* uc) const {
  const int32_t bits = kBits;
  std::memcpy(reinterpret_cast<uint8_t*>(uc) + bitsOffset, &bits, sizeof bits);
}

}  // namespace hypervisor
