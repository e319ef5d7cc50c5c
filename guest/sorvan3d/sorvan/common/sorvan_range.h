#pragma once
// Ranges of the host-visible window: a sorted, merged free list with best-fit allocation.
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

class SorvanRangeAllocator {
 public:
  void Init(ULONGLONG size);
  void Clear();
  bool Allocate(ULONGLONG size, ULONGLONG alignment, ULONGLONG* start);
  void Free(ULONGLONG start, ULONGLONG size);
  ULONGLONG Total() const { return m_Total; }  // read by tests
  // Free ranges in order, for tests: calls `f(start, size)` for each.
  template <typename F>
  void ForEachFree(F f) const {
    for (const Node* n = m_Head; n; n = n->next) f(n->start, n->size);
  }

 private:
  struct Node {
    Node* prev;
    Node* next;
    ULONGLONG start, size;
  };
  void Unlink(Node* n);
  void InsertFreeRange(Node* n);
  KSPIN_LOCK m_Lock = 0;
  Node* m_Head = nullptr;
  ULONGLONG m_Total = 0;
  bool m_Initialized = false;
};
