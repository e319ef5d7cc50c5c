/*
 * Hands out page-granular ranges of a window of at most 16 GiB and records just what is free, as a
 * list of nodes sorted by start. Allocate cuts its range out of a free node; Free puts a range
 * back and merges it with the neighbours it touches, so callers must keep start and size
 * themselves. One spin lock guards list, total and initialized flag, and Unlink and
 * InsertFreeRange expect it to be held.
 */
#include "guest/sorvan3d/sorvan/common/sorvan_range.h"

namespace {

constexpr ULONGLONG kPage = 4096;
constexpr ULONGLONG kMaxWindow = 16ull << 30;

bool isPow2(ULONGLONG v) { return v && !(v & (v - 1)); }

}  // namespace

void SorvanRangeAllocator::Clear() {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
  Node* n = m_Head;
  m_Head = nullptr;
  m_Total = 0;
  m_Initialized = false;
  KeReleaseSpinLock(&m_Lock, old);
  while (n) {
    Node* next = n->next;
    SorvanFree(n);
    n = next;
  }
}

void SorvanRangeAllocator::Init(ULONGLONG size) {
  // Rounds down to whole pages: 10000 becomes 8192, and below 4096 the allocator stays empty and
  // Allocate refuses.
  ULONGLONG total = (size < kMaxWindow ? size : kMaxWindow) & ~(kPage - 1);
  Clear();
  if (!total) return;
  auto* n = static_cast<Node*>(SorvanAlloc(sizeof(Node)));
  if (!n) return;
  *n = {nullptr, nullptr, 0, total};
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
  m_Head = n;
  m_Total = total;
  m_Initialized = true;
  KeReleaseSpinLock(&m_Lock, old);
}

void SorvanRangeAllocator::Unlink(Node* n) {
  if (n->prev) n->prev->next = n->next; else m_Head = n->next;
  if (n->next) n->next->prev = n->prev;
  n->prev = n->next = nullptr;
}

// Takes ownership of n, which a merge with its predecessor frees. With 0x0 to 0x1000 and 0x3000 to
// 0x4000 free, inserting 0x1000 to 0x3000 leaves one node from 0x0 to 0x4000.
void SorvanRangeAllocator::InsertFreeRange(Node* n) {
  Node* prev = nullptr;
  Node* next = m_Head;
  while (next && next->start <= n->start) {
    prev = next;
    next = next->next;
  }
  n->prev = prev;
  n->next = next;
  if (prev) prev->next = n; else m_Head = n;
  if (next) next->prev = n;
  if (prev && prev->start + prev->size == n->start) {
    prev->size += n->size;
    Unlink(n);
    SorvanFree(n);
    n = prev;
  }
  if (next && n->start + n->size == next->start) {
    n->size += next->size;
    Unlink(next);
    SorvanFree(next);
  }
}

bool SorvanRangeAllocator::Allocate(ULONGLONG size, ULONGLONG alignment, ULONGLONG* start) {
  if (!size || !start) return false;
  ULONGLONG align = isPow2(alignment) && alignment > 4095 ? alignment : kPage;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
  // Near the top of the number range, rounding size up would wrap to zero.
  if (!m_Initialized || !m_Total || size > ~0ull - (kPage - 1)) {
    KeReleaseSpinLock(&m_Lock, old);
    return false;
  }
  size = (size + kPage - 1) & ~(kPage - 1);
  Node* best = nullptr;
  ULONGLONG bestStart = 0, bestLeft = 0;
  for (Node* n = m_Head; n; n = n->next) {
    ULONGLONG end = n->start + n->size;
    if (n->start > ~0ull - (align - 1)) continue;
    ULONGLONG a = (n->start + align - 1) & ~(align - 1);
    if (a > ~0ull - size || a + size > end) continue;
    // The gap before an aligned start counts as left over too. Taking 0x1000 at alignment 0x2000
    // from 0x1000 to 0x6000 starts at 0x2000 and leaves 0x4000, split around it.
    ULONGLONG left = n->size - size;
    if (!best || left < bestLeft) {
      best = n;
      bestStart = a;
      bestLeft = left;
      if (a == n->start && left == 0) break;
    }
  }
  if (!best) {
    KeReleaseSpinLock(&m_Lock, old);
    return false;
  }
  ULONGLONG nodeStart = best->start, nodeEnd = best->start + best->size;
  bool head = bestStart > nodeStart, tail = bestStart + size < nodeEnd;
  if (head && tail) {
    // A cut in the middle needs a second node, obtained before the list changes so that failure
    // leaves it intact.
    auto* t = static_cast<Node*>(SorvanAlloc(sizeof(Node)));
    if (!t) {
      KeReleaseSpinLock(&m_Lock, old);
      return false;
    }
    Unlink(best);
    best->size = bestStart - nodeStart;
    InsertFreeRange(best);
    *t = {nullptr, nullptr, bestStart + size, nodeEnd - (bestStart + size)};
    InsertFreeRange(t);
  } else if (head) {
    best->size = bestStart - nodeStart;  // stays in place: its start is unchanged
  } else if (tail) {
    best->start = bestStart + size;  // still before its successor
    best->size = nodeEnd - best->start;
  } else {
    Unlink(best);
    SorvanFree(best);
  }
  KeReleaseSpinLock(&m_Lock, old);
  *start = bestStart;
  return true;
}

void SorvanRangeAllocator::Free(ULONGLONG start, ULONGLONG size) {
  if (!size || (start & (kPage - 1)) || (size & (kPage - 1))) return;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_Lock);
  if (!m_Initialized || !m_Total || start >= m_Total || size > m_Total - start) {
    KeReleaseSpinLock(&m_Lock, old);
    return;
  }
  auto* n = static_cast<Node*>(SorvanAlloc(sizeof(Node)));
  if (n) {
    *n = {nullptr, nullptr, start, size};
    InsertFreeRange(n);
  }
  KeReleaseSpinLock(&m_Lock, old);
}
