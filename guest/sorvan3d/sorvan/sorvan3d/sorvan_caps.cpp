// What the adapter tells the display kernel's memory manager and scheduler: driver
// capabilities, memory segments, GPU-MMU geometry, nodes; and the user-mode driver's record.
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"

namespace {

constexpr ULONG kFeatureVirgl = 0, kFeatureBlob = 3, kFeatureUuid = 2, kFeatureContextInit = 4;
constexpr ULONGLONG kGiB = 1ull << 30;
constexpr UINT kPagingBufferSize = 0xA000;
constexpr SIZE_T kSegment4MinStride = 92;

}  // namespace

bool SorvanAdapter::GetSharedMemoryPhysicalAddress(ULONGLONG* pa) {
  if (!pa || m_Virtio.shm.length == 0) return false;
  if (m_Virtio.shm.bar >= 6) {
    RtlAssert("m_Virtio.shm.bar < PCI_TYPE0_ADDRESSES", __FILE__, __LINE__, nullptr);
    return false;
  }
  const CPciBar& bar = m_Pci.m_Bars[m_Virtio.shm.bar];
  if (bar.pa.QuadPart == 0) return false;
  *pa = static_cast<ULONGLONG>(bar.pa.QuadPart) + m_Virtio.shm.offset;
  return true;
}

namespace {

struct SegmentLayout {
  bool window;           // segment 2 exists
  ULONGLONG windowSize;  // bytes
  ULONGLONG windowPa;
  ULONGLONG apertureBase;
};

SegmentLayout layoutOf(SorvanAdapter& a) {
  SegmentLayout l{};
  ULONGLONG pa = 0;
  l.window = a.SharedMemoryLength() != 0 && a.GetSharedMemoryPhysicalAddress(&pa);
  l.windowSize = l.window ? a.SharedMemoryLength() : 0;
  l.windowPa = pa;
  l.apertureBase = 3 * kGiB;
  // Segment 1's GPU addresses start above segment 2's, which start at 0.
  ULONGLONG rounded = (l.windowSize + 4095) / 4096 * 4096;
  if (l.window && rounded > l.apertureBase) l.apertureBase = rounded;
  return l;
}

}  // namespace

NTSTATUS SorvanAdapter::QueryAdapterInfo(const DXGKARG_QUERYADAPTERINFO* args) {
  const char* me = "SorvanAdapter::QueryAdapterInfo";
  SorvanPrint(5, "---> %s\n", me);
  const UINT out = args->OutputDataSize;
  void* data = args->pOutputData;
  switch (args->Type) {
    case DXGKQAITYPE_UMDRIVERPRIVATE: {
      if (out < sizeof(SorvanAdapterInfo)) {
        SorvanPrint(2, "pQueryAdapterInfo->OutputDataSize (0x%u) is smaller than sizeof(SORVAN_ADAPTERINFO) (0x%u)\n",
                    out, (UINT)sizeof(SorvanAdapterInfo));
        return STATUS_BUFFER_TOO_SMALL;
      }
      auto* info = static_cast<SorvanAdapterInfo*>(data);
      ULONG flags = 1u << 6;
      if ((m_HostFeatures >> kFeatureVirgl) & 1) flags |= 3;
      if ((m_HostFeatures >> kFeatureBlob) & 1) flags |= 4;
      if (m_Virtio.shm.length && m_Virtio.shm.bar < 6) flags |= 8;
      if ((m_HostFeatures >> kFeatureUuid) & 1) flags |= 16;
      if ((m_DriverFeatures >> kFeatureContextInit) & 1) flags |= 32;
      info->magic = SORVAN_ADAPTERINFO_MAGIC;
      info->flags = flags;
      info->capsetMask = m_CapsetMask;
      return STATUS_SUCCESS;
    }
    case DXGKQAITYPE_DRIVERCAPS: {
      if (out < sizeof(DXGK_DRIVERCAPS)) {
        SorvanPrint(2, "pQueryAdapterInfo->OutputDataSize (0x%u) is smaller than sizeof(DXGK_DRIVERCAPS) (0x%u)\n", out,
                    (UINT)sizeof(DXGK_DRIVERCAPS));
        return STATUS_BUFFER_TOO_SMALL;
      }
      auto* caps = static_cast<DXGK_DRIVERCAPS*>(data);
      SorvanPrint(2, "InterruptMessageNumber = %d, WDDMVersion = %d\n", caps->InterruptMessageNumber, caps->WDDMVersion);
      RtlZeroMemory(data, out);
      caps->HighestAcceptableAddress.QuadPart = -1;
      if (m_Flags & SORVAN_FLAG_HW_CURSOR) {
        caps->MaxPointerWidth = caps->MaxPointerHeight = 64;
        caps->PointerCaps.Monochrome = 1;
        caps->PointerCaps.Color = 1;
      }
      // CDD/DWM interop, alignment shift 2, texture width and height shifts 1.
      caps->PresentationCaps = 0x1u | 2u << 4 | 1u << 8 | 1u << 12;
      caps->MaxQueuedFlipOnVSync = 1;
      caps->FlipCaps = 0x12;        // flip on vsync through MMIO, independent flip
      caps->SchedulingCaps = 5;     // multi-engine aware, preemption aware
      caps->MemoryManagementCaps = 0x68;  // section-backed primary, virtual addressing, GPU MMU
      caps->PagingNode = 0;
      caps->NbAsymetricProcessingNodes = 2;
      caps->WDDMVersion = DXGKDDI_WDDMv2;
      caps->GraphicsPreemptionGranularity = caps->ComputePreemptionGranularity = 100;  // DMA buffer boundary
      caps->SupportNonVGA = (m_Flags & SORVAN_FLAG_VGA) ? 1 : 0;
      caps->SupportSmoothRotation = 0;
      caps->SupportDirectFlip = 1;
      SorvanPrint(5, "<--- %s Driver caps return\n", me);
      return STATUS_SUCCESS;
    }
    case DXGKQAITYPE_QUERYSEGMENT3: {
      if (out < sizeof(DXGK_QUERYSEGMENTOUT3)) {
        SorvanPrint(2, "pQueryAdapterInfo->OutputDataSize (0x%u) is smaller than sizeof(DXGK_QUERYSEGMENTOUT) (0x%u)\n",
                    out, (UINT)sizeof(DXGK_QUERYSEGMENTOUT3));
        return STATUS_BUFFER_TOO_SMALL;
      }
      SorvanPrint(2, "QUERY SEG\n");
      auto* q = static_cast<DXGK_QUERYSEGMENTOUT3*>(data);
      SegmentLayout l = layoutOf(*this);
      if (!q->pSegmentDescriptor) {
        q->NbSegment = 1 + l.window;
        return STATUS_SUCCESS;
      }
      UINT n = 1 + l.window;
      RtlZeroMemory(q->pSegmentDescriptor, sizeof(DXGK_SEGMENTDESCRIPTOR3) * n);
      q->PagingBufferSegmentId = 1;
      q->PagingBufferSize = kPagingBufferSize;
      q->PagingBufferPrivateDataSize = 0;
      DXGK_SEGMENTDESCRIPTOR3* d = q->pSegmentDescriptor;
      d[0].BaseAddress.QuadPart = static_cast<LONGLONG>(l.apertureBase);
      d[0].Size = d[0].CommitLimit = kGiB;
      d[0].Flags = DXGK_SEGMENTFLAG_APERTURE | DXGK_SEGMENTFLAG_CACHECOHERENT | DXGK_SEGMENTFLAG_DIRECTFLIP;
      if (l.window) {
        d[1].BaseAddress.QuadPart = 0;
        d[1].Size = d[1].CommitLimit = l.windowSize < kGiB ? kGiB : l.windowSize;
        d[1].CpuTranslatedAddress.QuadPart = static_cast<LONGLONG>(l.windowPa);
        d[1].Flags = DXGK_SEGMENTFLAG_APERTURE | DXGK_SEGMENTFLAG_CPUVISIBLE;
      }
      for (UINT i = 0; i < n; ++i) {
        SorvanPrint(5, "%s pSegmentDesc[%d].BaseAddress=%llx\n", me, i, d[i].BaseAddress.QuadPart);
        SorvanPrint(5, "%s pSegmentDesc[%d].CpuTranslatedAddress=%llx\n", me, i, d[i].CpuTranslatedAddress.QuadPart);
        SorvanPrint(5, "%s pSegmentDesc[%d].Size=%zx\n", me, i, d[i].Size);
        SorvanPrint(5, "%s pSegmentDesc[%d].Flags: Aperture=%u CpuVisible=%u CacheCoherent=%u DirectFlip=%u\n", me, i,
                    (d[i].Flags & DXGK_SEGMENTFLAG_APERTURE) != 0, (d[i].Flags & DXGK_SEGMENTFLAG_CPUVISIBLE) != 0,
                    (d[i].Flags & DXGK_SEGMENTFLAG_CACHECOHERENT) != 0, (d[i].Flags & DXGK_SEGMENTFLAG_DIRECTFLIP) != 0);
      }
      SorvanPrint(5, "<--- %s Requested segments\n", me);
      return STATUS_SUCCESS;
    }
    case DXGKQAITYPE_QUERYSEGMENT4: {
      if (out < sizeof(DXGK_QUERYSEGMENTOUT4)) {
        SorvanPrint(2, "%s OutputDataSize (%u) smaller than DXGK_QUERYSEGMENTOUT4 (%u)\n", me, out,
                    (UINT)sizeof(DXGK_QUERYSEGMENTOUT4));
        return STATUS_BUFFER_TOO_SMALL;
      }
      auto* q = static_cast<DXGK_QUERYSEGMENTOUT4*>(data);
      SegmentLayout l = layoutOf(*this);
      bool pageTable = m_PageTableSize != 0;
      UINT count = 1 + l.window + pageTable;
      if (q->NbSegment == 0) {
        q->NbSegment = count;
        return STATUS_SUCCESS;
      }
      if (q->NbSegment != count || !q->pSegmentDescriptor) {
        SorvanPrint(2, "%s QUERYSEGMENT4 invalid fill buffer: count %u, expected %u, descriptors %p\n", me, q->NbSegment,
                    count, q->pSegmentDescriptor);
        return STATUS_INVALID_PARAMETER;
      }
      SIZE_T stride = q->SegmentDescriptorStride;
      if (stride < kSegment4MinStride || stride > ~SIZE_T{0} / count) {
        SorvanPrint(2, "%s QUERYSEGMENT4 invalid descriptor stride %Iu: minimum %Iu, count %u\n", me, stride,
                    kSegment4MinStride, count);
        return STATUS_INVALID_PARAMETER;
      }
      RtlZeroMemory(q->pSegmentDescriptor, stride * count);
      q->PagingBufferSegmentId = 1;
      q->PagingBufferSize = kPagingBufferSize;
      q->PagingBufferPrivateDataSize = 0;
      auto at = [&](UINT i) { return reinterpret_cast<DXGK_SEGMENTDESCRIPTOR4*>(q->pSegmentDescriptor + stride * i); };
      DXGK_SEGMENTDESCRIPTOR4* d = at(0);
      d->BaseAddress.QuadPart = static_cast<LONGLONG>(l.apertureBase);
      d->Size = d->CommitLimit = kGiB;
      d->Flags = DXGK_SEGMENTFLAG_APERTURE | DXGK_SEGMENTFLAG_CACHECOHERENT | DXGK_SEGMENTFLAG_DIRECTFLIP;
      UINT next = 1;
      if (l.window) {
        d = at(next++);
        d->Size = d->CommitLimit = l.windowSize < kGiB ? kGiB : l.windowSize;
        d->CpuTranslatedAddress.QuadPart = static_cast<LONGLONG>(l.windowPa);
        d->Flags = DXGK_SEGMENTFLAG_APERTURE | DXGK_SEGMENTFLAG_CPUVISIBLE;
      }
      if (pageTable) {
        d = at(next++);
        d->Size = static_cast<SIZE_T>(m_PageTableSize);
        d->CommitLimit = 0;
        d->SystemMemoryEndAddress = static_cast<SIZE_T>(m_PageTableSize);
        d->CpuTranslatedAddress.QuadPart = static_cast<LONGLONG>(m_PageTablePa);
        d->Flags = DXGK_SEGMENTFLAG_CPUVISIBLE | DXGK_SEGMENTFLAG_CACHECOHERENT | DXGK_SEGMENTFLAG_POPULATEDFROMSYSTEMMEMORY;
        m_PageTableSegment = count;
        SorvanPrint(2, "%s page table segment is id %u, %u bytes at physical %I64x\n", me, count,
                    (UINT)m_PageTableSize, m_PageTablePa);
      }
      SorvanPrint(2, "%s filled %u segments at stride %u, output %u bytes\n", me, count, (UINT)stride,
                  (UINT)(stride * count));
      return STATUS_SUCCESS;
    }
    case DXGKQAITYPE_HISTORYBUFFERPRECISION: {
      if (out < 8) return STATUS_BUFFER_TOO_SMALL;
      auto* p = static_cast<UINT*>(data);
      p[0] = p[1] = 64;
      SorvanPrint(2, "%s history buffer precision 64 bits for %u nodes\n", me, 2u);
      return STATUS_SUCCESS;
    }
    case DXGKQAITYPE_GPUMMUCAPS: {
      if (out < sizeof(DXGK_GPUMMUCAPS)) {
        SorvanPrint(2, "%s GPUMMUCAPS wants %u bytes, got %u\n", me, (UINT)sizeof(DXGK_GPUMMUCAPS), out);
        return STATUS_BUFFER_TOO_SMALL;
      }
      auto* c = static_cast<DXGK_GPUMMUCAPS*>(data);
      RtlZeroMemory(c, sizeof *c);
      c->Flags = DXGK_GPUMMUCAPS_CACHECOHERENTMEMORYSUPPORTED;
      c->VirtualAddressBitCount = 32;
      c->PageTableLevelCount = 2;
      SorvanPrint(2, "%s gpummu caps: %u va bits, %u levels\n", me, 32u, 2u);
      return STATUS_SUCCESS;
    }
    case DXGKQAITYPE_PAGETABLELEVELDESC: {
      if (out < sizeof(DXGK_PAGE_TABLE_LEVEL_DESC)) return STATUS_BUFFER_TOO_SMALL;
      UINT level = args->pInputData && args->InputDataSize >= 4 ? *static_cast<const UINT*>(args->pInputData) : 0;
      auto* d = static_cast<DXGK_PAGE_TABLE_LEVEL_DESC*>(data);
      d->PageTableIndexBitCount = 10;
      d->PageTableSegmentId = d->PagingProcessPageTableSegmentId = m_PageTableSegment;
      d->PageTableSizeInBytes = 16384;
      d->PageTableAlignmentInBytes = 0;
      SorvanPrint(2, "%s page table level %u: %u index bits, %u bytes, segment %u\n", me, level, 10u, 16384u,
                  m_PageTableSegment);
      return STATUS_SUCCESS;
    }
    case DXGKQAITYPE_PHYSICALADAPTERCAPS: {
      if (out < 20) {
        SorvanPrint(2, "%s OutputDataSize (%u) smaller than the %u bytes this query needs\n", me, out, 20u);
        return STATUS_BUFFER_TOO_SMALL;
      }
      auto* c = static_cast<DXGK_PHYSICALADAPTERCAPS*>(data);
      c->NumExecutionNodes = 2;
      c->PagingNodeIndex = 1;
      c->SoftwareDeviceIdentifier = m_Kernel.DeviceHandle;
      c->Flags = 2;  // bit 1; paging moves are not supported
      SorvanPrint(2, "%s execution nodes=%u render=%u paging=%u\n", me, 2u, 0u, 1u);
      return STATUS_SUCCESS;
    }
    case DXGKQAITYPE_DISPLAY_DRIVERCAPS_EXTENSION:
      if (out < 4) return STATUS_BUFFER_TOO_SMALL;
      *static_cast<UINT*>(data) = 0;
      SorvanPrint(2, "%s display caps extension, none supported\n", me);
      return STATUS_SUCCESS;
    default:
      SorvanPrint(2, "<--- %s unanswered query type %d\n", me, args->Type);
      return STATUS_NOT_SUPPORTED;
  }
}
