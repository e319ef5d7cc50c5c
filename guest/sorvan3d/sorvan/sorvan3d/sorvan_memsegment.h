#pragma once
// Guest memory behind host resources: system memory from the pool with its pages locked, or a
// mapped physical frame-buffer range, described by an MDL and by a list of one element
// {physical address, 4096} per page, which is what the device is given as backing.
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

class SorvanMemSegment : public SorvanObject {
 public:
  SorvanMemSegment() {}
  ~SorvanMemSegment() { Close(); }
  SorvanMemSegment(const SorvanMemSegment&) = delete;
  SorvanMemSegment& operator=(const SorvanMemSegment&) = delete;

  // Passive level. `pa` non-zero maps that range; zero takes system memory.
  bool Init(SIZE_T size, PHYSICAL_ADDRESS pa);
  // Frees whatever a partial or whole Init made.
  void Close();

  PVOID VirtualAddress() const { return m_Va; }
  SIZE_T Size() const { return m_Size; }
  const SCATTER_GATHER_LIST* Pages() const { return m_Pages; }
  // Both read by tests.
  bool IsSystemMemory() const { return m_System; }
  bool IsMapped() const { return m_Mapped; }

 private:
  bool m_System = false;
  bool m_Mapped = false;
  SCATTER_GATHER_LIST* m_Pages = nullptr;
  PVOID m_Va = nullptr;
  MDL* m_Mdl = nullptr;
  SIZE_T m_Size = 0;
  ULONG m_MapLength = 0;
};

// A host resource id tied to (the start of) a segment.
class SorvanObj : public SorvanObject {
 public:
  bool Init(SIZE_T size, SorvanMemSegment* segment);
  ULONG Id = 0;
  SIZE_T Size = 0;
  SorvanMemSegment* Segment = nullptr;
};
