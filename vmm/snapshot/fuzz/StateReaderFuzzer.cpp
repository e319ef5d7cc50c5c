// Reads arbitrary bytes as suspend state. Input: a count k, k operation codes, then the bytes
// the reader reads. Every read either fails with SuspendError or consumes exactly the bytes
// that writing its result back produces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vmm/snapshot/SparseBlocks.h"
#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"

using namespace davoz;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Runs one operation; returns the bytes the writer produces for the value read.
std::vector<uint8_t> run(uint8_t op, StateReader& r, int depth) {
  StateWriter w;
  switch (op % 17) {
    case 0: w.u8(r.u8()); break;
    case 1: w.u16(r.u16()); break;
    case 2: w.u32(r.u32()); break;
    case 3: w.u64(r.u64()); break;
    case 4: w.i64(r.i64()); break;
    case 5: w.integer(r.integer()); break;
    case 6: w.boolean(r.boolean()); break;
    case 7: w.optU64(r.optU64()); break;
    case 8: w.bytes(r.bytes()); break;
    case 9: w.string(r.string()); break;
    case 10: w.u16s(r.u16s()); break;
    case 11: w.u32s(r.u32s()); break;
    case 12: w.u64s(r.u64s()); break;
    case 13: w.bools(r.bools()); break;
    case 14: {
      StateReader inner = r.nested();
      check(inner.context() == r.context());
      size_t before = inner.remaining();
      // Drain the blob with single bytes, or one level deeper with the next code.
      if (depth < 4 && before > 0) {
        try {
          run(op / 17, inner, depth + 1);
        } catch (const SuspendError&) {
        }
      }
      check(inner.remaining() <= before);
      return {};  // consumption of a blob is checked by case 8
    }
    case 15: {
      // Use the saved size when it is small, so restore gets past its size check.
      StateReader peek = r;
      uint64_t saved = peek.u64();
      std::vector<uint8_t> region(saved <= (1u << 20) ? saved : 0);
      SparseBlocks::restore(r, region.data(), region.size());
      return {};
    }
    default: {
      uint64_t n = r.remaining() == 0 ? 1 : r.u8();
      w.bools(r.bools(n));
      std::vector<uint8_t> out(w.data.begin() + 8, w.data.end());  // bools(count:) has no count
      std::vector<uint8_t> withN{static_cast<uint8_t>(n)};
      withN.insert(withN.end(), out.begin(), out.end());
      return withN;
    }
  }
  return w.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t k = data[0] % 32;
  if (size < 1 + k) return 0;
  std::vector<uint8_t> ops(data + 1, data + 1 + k);
  StateReader r(std::span(data + 1 + k, size - 1 - k), "fuzz");
  for (uint8_t op : ops) {
    size_t before = r.pos();
    try {
      std::vector<uint8_t> written = run(op, r, 0);
      size_t consumed = r.pos() - before;
      if (!written.empty()) {
        check(written.size() == consumed);
        check(std::memcmp(written.data(), data + 1 + k + before, consumed) == 0);
      }
    } catch (const SuspendError& e) {
      check(std::strncmp(e.detail().c_str(), "fuzz: ", 6) == 0 ||
            std::strncmp(e.detail().c_str(), "seyrek blok", 11) == 0);
      break;  // a failed read abandons the whole restore
    }
  }
  return 0;
}
