/*
 * Builds guest memory in whole pages, from zeroed pool memory or from a mapped physical range, and
 * lists the physical addresses of its pages. Init takes the backing first, then the MDL, then the
 * page list, and sets the size last, so a segment that failed part way still reports size 0. Close
 * works from the flags and pointers that were set, and the destructor calls it, so a failed Init
 * leaves its remains for Close to release. SorvanObj only borrows a segment, after checking that
 * it is large enough.
 */
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_memsegment.h"

namespace {

// The mask works because PAGE_SIZE is a power of two: 1 becomes 4096, 4096 stays and 4097 becomes
// 8192.
SIZE_T roundToPages(SIZE_T size) { return (size + PAGE_SIZE - 1) & ~SIZE_T{PAGE_SIZE - 1}; }

}  // namespace

bool SorvanMemSegment::Init(SIZE_T size, PHYSICAL_ADDRESS pa) {
  if (!size) {
    RtlAssert("size", __FILE__, __LINE__, nullptr);
    return false;
  }
  if (size > 0xFFFFFFFFull - (PAGE_SIZE - 1)) return false;  // an MDL describes at most 4 GiB
  size = roundToPages(size);
  const SIZE_T pages = size / PAGE_SIZE;
  if (pa.QuadPart) {
    NTSTATUS s = MapFrameBuffer(pa, static_cast<ULONG>(size), &m_Va);
    if (!NT_SUCCESS(s)) {
      SorvanPrint(1, "<--- %s MapFrameBuffer failed with Status: 0x%X\n", "SorvanMemSegment::Init", s);
      m_Va = nullptr;
      return false;
    }
    m_Mapped = true;
    m_MapLength = static_cast<ULONG>(size);
  } else {
    m_Va = SorvanAlloc(size);
    if (!m_Va) {
      SorvanPrint(1, "%s insufficient resources to allocate %x bytes\n", "SorvanMemSegment::Init", ULONG(size));
      return false;
    }
    RtlZeroMemory(m_Va, size);
    m_System = true;
  }
  m_Mdl = IoAllocateMdl(m_Va, static_cast<ULONG>(size), FALSE, FALSE, nullptr);
  if (!m_Mdl) {
    SorvanPrint(1, "%s insufficient resources to allocate MDLs\n", "SorvanMemSegment::Init");
    return false;
  }
  if (m_System) MmProbeAndLockPages(m_Mdl, KernelMode, IoWriteAccess);
  // The list header takes 16 bytes and each element 24, so 3 pages need 88 bytes.
  const SIZE_T listBytes = 16 + 24 * pages;
  m_Pages = static_cast<SCATTER_GATHER_LIST*>(SorvanAlloc(listBytes));
  if (!m_Pages) return false;
  RtlZeroMemory(m_Pages, listBytes);
  SCATTER_GATHER_ELEMENT* e = m_Pages->Elements;
  auto* p = static_cast<UCHAR*>(m_Va);
  for (SIZE_T i = 0; i < pages; ++i, p += PAGE_SIZE) {
    if (!MmIsAddressValid(p)) RtlAssert("MmIsAddressValid(buf)", __FILE__, __LINE__, nullptr);
    PHYSICAL_ADDRESS page = MmGetPhysicalAddress(p);
    if (!page.QuadPart) {
      SorvanPrint(1, "%s Invalid PA buf = %p element %d\n", "SorvanMemSegment::Init", p, int(i));
      break;
    }
    e[i].Address = page;
    e[i].Length = PAGE_SIZE;
    ++m_Pages->NumberOfElements;
  }
  m_Size = size;
  return true;
}

void SorvanMemSegment::Close() {
  if (m_Mdl) {
    // Pages must be unlocked while the MDL still exists and before the pool behind them is freed.
    if (m_System) MmUnlockPages(m_Mdl);
    IoFreeMdl(m_Mdl);
    m_Mdl = nullptr;
  }
  if (m_System) {
    SorvanFree(m_Va);
  } else if (m_Mapped) {
    UnmapFrameBuffer(m_Va, m_MapLength);
  }
  m_Mapped = m_System = false;
  m_Va = nullptr;
  SorvanFree(m_Pages);
  m_Pages = nullptr;
  m_Size = 0;
  m_MapLength = 0;
}

bool SorvanObj::Init(SIZE_T size, SorvanMemSegment* segment) {
  if (!size) RtlAssert("size", __FILE__, __LINE__, nullptr);
  if (!segment) RtlAssert("pSegment", __FILE__, __LINE__, nullptr);
  if (!size || !segment) return false;
  const SIZE_T rounded = roundToPages(size);
  // The rounded size is what has to fit: an object of 5000 bytes needs a segment of 8192.
  if (segment->Size() < rounded) {
    SorvanPrint(1, "<--- %s segment size too small = %Iu (%u)\n", "SorvanObj::Init", segment->Size(), ULONG(size));
    return false;
  }
  Size = rounded;
  Segment = segment;
  return true;
}
