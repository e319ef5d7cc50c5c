// PCI resources, BAR mapping and the VirtIO library's system operations.
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

// With these levels SorvanPrint drops messages of level 4 and 5, while VirtIOTrace still lets
// level 5 through.
SorvanTraceSettings g_SorvanTrace = {3, 5, 1, 1};

// Puts the start values back, discarding any level changed at run time.
void InitializeDebugPrints() { g_SorvanTrace = {3, 5, 1, 1}; }

// A lower number is more urgent: a message passes when its level is at or below the threshold.
void SorvanPrint(int level, const char* format, ...) {
  if (level > g_SorvanTrace.driverLevel) return;
  va_list args;
  va_start(args, format);
  vDbgPrintEx(SORVAN_COMPONENT, SORVAN_LEVEL_MASK, format, args);
  va_end(args);
}

void VirtIOTrace(int level, const char* format, ...) {
  if (!g_SorvanTrace.virtioEnabled || level > g_SorvanTrace.virtioLevel) return;
  va_list args;
  va_start(args, format);
  vDbgPrintEx(SORVAN_COMPONENT, SORVAN_LEVEL_MASK, format, args);
  va_end(args);
}

// The debugger test comes before the break because a breakpoint that no kernel debugger takes ends
// in a bug check.
void SorvanBreak() {
  if (g_SorvanTrace.breakOnError && SorvanHarnessDebuggerAttached()) DbgBreakPoint();
}

// A new block is filled with 0xCD, never handed out zeroed: a field its owner forgot to set shows.
void* SorvanAlloc(size_t size) {
  // An empty request still gets a block, so null from here means that the allocation failed.
  if (size == 0) size = 1;
  void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, SORVAN_TAG);
  if (p) RtlFillMemory(p, size, 0xCD);
  return p;
}
// Null is accepted, which lets FreeBuf and Close pass optional blocks without a test. The tag has
// to match the one SorvanAlloc used.
void SorvanFree(void* p) {
  if (p) ExFreePoolWithTag(p, SORVAN_TAG);
}

// Maps the BAR on first use and keeps the address in m_BaseVA, so later calls return the same
// mapping until Unmap clears it. A failed mapping leaves m_BaseVA null and the next call tries
// again.
void* CPciBar::GetVA(DXGKRNL_INTERFACE* kernel) {
  // The map callback takes a 32-bit length: 0x100000000 would be cut to 0 by the casts below.
  if (length >= 0x100000000ull) {
    SorvanPrint(2, "%s ERROR BAR size 0x%I64x exceeds 4GB\n", "CPciBar::GetVA", length);
    return nullptr;
  }
  if (m_BaseVA) return m_BaseVA;
  if (!port) {
    PVOID va = nullptr;
    NTSTATUS s = kernel->DxgkCbMapMemory(kernel->DeviceHandle, pa, static_cast<ULONG>(length), FALSE,
                                         FALSE, MmNonCached, &va);
    if (!NT_SUCCESS(s)) {
      SorvanPrint(2, "[%s] failed to map memory BAR at %I64x\n", "CPciBar::GetVA", pa.QuadPart);
      return nullptr;
    }
    m_BaseVA = va;
    SorvanPrint(5, "[%s] mapped memory BAR at %I64x\n", "CPciBar::GetVA", pa.QuadPart);
  } else if (dpMapped) {
    PVOID va = nullptr;
    NTSTATUS s = kernel->DxgkCbMapMemory(kernel->DeviceHandle, pa, static_cast<ULONG>(length), TRUE, FALSE,
                                         MmNonCached, &va);
    if (!NT_SUCCESS(s)) {
      SorvanPrint(2, "DxgkCbMapMemor (CmResourceTypePort) failed with status 0x%X\n", s);
      return nullptr;
    }
    m_BaseVA = va;
    SorvanPrint(5, "[%s] mapped port BAR at %x\n", "CPciBar::GetVA", static_cast<ULONG>(pa.QuadPart));
  } else {
    // An I/O BAR the display port did not map is used by its port number.
    m_BaseVA = reinterpret_cast<void*>(static_cast<ULONG_PTR>(pa.QuadPart));
  }
  return m_BaseVA;
}

// The bar holds no kernel interface and so cannot unmap itself here. It only checks that Unmap
// ran, which ~CPciResources ensures, since its body runs before its members are destroyed.
CPciBar::~CPciBar() {
  if (m_BaseVA) RtlAssert("m_BaseVA == nullptr", __FILE__, __LINE__, nullptr);
}

// Only an address that came from DxgkCbMapMemory goes back to the display port; a bare port number
// is just forgotten. Clearing m_BaseVA makes a second call harmless.
void CPciBar::Unmap(DXGKRNL_INTERFACE* kernel) {
  if (m_BaseVA && dpMapped) kernel->DxgkCbUnmapMemory(kernel->DeviceHandle, m_BaseVA);
  m_BaseVA = nullptr;
}

// Finds which BAR each memory resource belongs to by comparing its start address with the BAR
// registers in config space. Nothing is mapped here: GetMappedAddress does that on demand and
// needs the interface pointer and the lengths stored by this method.
bool CPciResources::Init(DXGKRNL_INTERFACE* kernel, const CM_RESOURCE_LIST* list) {
  m_Interface = kernel;
  UCHAR header[64];
  ULONG read = 0;
  NTSTATUS s = kernel->DxgkCbReadDeviceSpace(kernel->DeviceHandle, DXGK_WHICHSPACE_CONFIG, header, 0,
                                             sizeof header, &read);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "DxgkCbReadDeviceSpace failed with status 0x%X\n", s);
    return false;
  }
  if (read != sizeof header) {
    SorvanPrint(2, "[%s] could not read PCI config space\n", "CPciResources::Init");
    return false;
  }
  // The top bit only marks a multifunction device. The rest must be 0, the header type that has
  // six BAR registers starting at byte 16.
  if ((header[14] & 0x7F) != 0) {
    RtlAssert("(pPCIHeader->HeaderType & ~PCI_MULTIFUNCTION) == PCI_DEVICE_TYPE", __FILE__, __LINE__, nullptr);
    return false;
  }
  // BAR registers are little-endian: BAR 1 is built from bytes 20 to 23, lowest byte first.
  auto barReg = [&](int i) {
    return ULONG{header[16 + 4 * i]} | ULONG{header[17 + 4 * i]} << 8 | ULONG{header[18 + 4 * i]} << 16 |
           ULONG{header[19 + 4 * i]} << 24;
  };
  bool interrupt = false, lastMatched = false;
  if (!list || list->Count == 0) return false;
  const CM_PARTIAL_RESOURCE_LIST& parts = list->List[0].PartialResourceList;
  for (ULONG n = 0; n < parts.Count; ++n) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = parts.PartialDescriptors[n];
    switch (d.Type) {
      case CmResourceTypePort:
        SorvanPrint(1, "CmResourceTypePort\n");
        break;
      case CmResourceTypeInterrupt:
        // Kept whole, because the message bit in it tells a message-signalled interrupt from a
        // line-based one.
        m_InterruptFlags = d.Flags;
        SorvanPrint(1, (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE)
                           ? "Found MSI Interrupt vector %d, level %d, affinity 0x%X, flags %X\n"
                           : "Found Interrupt vector %d, level %d, affinity 0x%X, flags %X\n",
                    d.u.Interrupt.Vector, d.u.Interrupt.Level, (ULONG)d.u.Interrupt.Affinity, d.Flags);
        interrupt = true;
        break;
      case CmResourceTypeMemory:
      case CmResourceTypeMemoryLarge: {
        // Cleared for each memory descriptor, so after the loop the flag speaks for the last one
        // in the list.
        lastMatched = false;
        ULONGLONG start = 0;
        // A large-memory descriptor stores its length scaled down, so the length is decoded by the
        // library and not read from the field.
        const ULONGLONG length = RtlCmDecodeMemIoResource(&d, &start);
        for (int i = 0; i < 6; ++i) {
          ULONG reg = barReg(i);
          ULONGLONG base;
          bool is64 = false;
          // Bit 0 marks an I/O BAR, whose two low bits are flags; a memory BAR has four flag bits
          // to mask off.
          if (reg & 1) {
            base = reg & ~3u;
          } else {
            // Type value 2 means a 64-bit BAR with its upper half in the next register. For
            // 0xFE00000C the type bits give 2 and the low base is 0xFE000000.
            is64 = ((reg >> 1) & 3) == 2;
            base = reg & ~0xFu;
            if (is64 && i < 5) base |= ULONGLONG{barReg(i + 1)} << 32;
          }
          // A base of 0 is an unassigned register and must not match a descriptor.
          if (base == start && base != 0) {
            if (d.Type == CmResourceTypeMemoryLarge)
              SorvanPrint(5, "Found CM_RESOURCE_MEMORY_LARGE_XXX start=%llx len=%llx bar=%x\n", start, length, i);
            else
              SorvanPrint(1, "Found IO memory at %08I64X(%d) bar %d\n", start, d.u.Memory.Length, i);
            m_Bars[i].pa = d.u.Memory.Start;
            m_Bars[i].length = length;
            m_Bars[i].m_BaseVA = nullptr;
            m_Bars[i].port = 0;
            // Makes Unmap return the mapping through the display port callback.
            m_Bars[i].dpMapped = 1;
            lastMatched = true;
            break;
          }
          // The next register was the upper half of this address, so it must not be read as a BAR
          // of its own.
          if (is64) ++i;
        }
        break;
      }
      case CmResourceTypeDma: SorvanPrint(1, "Dma\n"); break;
      case CmResourceTypeDeviceSpecific: SorvanPrint(1, "Device Specific\n"); break;
      case CmResourceTypeBusNumber: SorvanPrint(1, "Bus number\n"); break;
      default: SorvanPrint(2, "Unsupported descriptor type = %d\n", d.Type); break;
    }
  }
  if (!interrupt || !lastMatched) {
    SorvanPrint(1, "[%s] resource enumeration failed\n", "CPciResources::Init");
    return false;
  }
  return true;
}

// The offset is checked against the BAR's length before anything is mapped. A BAR that Init did
// not match has length 0, so every offset in it fails. The pointer returned is good until
// UnmapAll.
void* CPciResources::GetMappedAddress(int bar, ULONGLONG offset) {
  if (bar < 0 || bar >= 6) {
    RtlAssert("bar < PCI_TYPE0_ADDRESSES", __FILE__, __LINE__, nullptr);
    return nullptr;
  }
  CPciBar& b = m_Bars[bar];
  void* va = offset < b.length ? b.GetVA(m_Interface) : nullptr;
  if (!va) {
    SorvanPrint(2, "[%s] failed to map BAR %d, offset %x\n", "CPciResources::GetMappedAddress", bar, (ULONG)offset);
    return nullptr;
  }
  return static_cast<UCHAR*>(va) + offset;
}

// The interface is null when Init never ran; nothing can have been mapped then.
void CPciResources::UnmapAll() {
  for (auto& b : m_Bars)
    if (m_Interface) b.Unmap(m_Interface);
}

// Returns 0 only when every requested byte arrived. A short read is a failure, so a caller never
// takes a partly filled value for a register.
int PCIReadConfig(SorvanPciDevice* dev, ULONG offset, void* buffer, ULONG length) {
  DXGKRNL_INTERFACE* k = dev->GetDxgkInterface();
  ULONG read = 0;
  NTSTATUS s = k->DxgkCbReadDeviceSpace(k->DeviceHandle, DXGK_WHICHSPACE_CONFIG, buffer, offset, length, &read);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "DxgkCbReadDeviceSpace failed with status 0x%X\n", s);
    return -1;
  }
  if (read != length) {
    SorvanPrint(2, "[%s] read %d bytes at %d\n", "PCIReadConfig", read, offset);
    return -1;
  }
  return 0;
}

NTSTATUS MapFrameBuffer(PHYSICAL_ADDRESS pa, ULONG length, PVOID* va) {
  if (!pa.QuadPart || !length || !va) {
    SorvanPrint(2, "One of PhysicalAddress.QuadPart (0x%I64x), Length (%lu), VirtualAddress (%p) is NULL or 0\n",
                pa.QuadPart, length, va);
    return STATUS_INVALID_PARAMETER;
  }
  *va = MmMapIoSpace(pa, length, MmWriteCombined);
  // Write combining suits bulk pixel writes but may be refused for the range; uncached memory is
  // the fallback.
  if (!*va) *va = MmMapIoSpace(pa, length, MmNonCached);
  if (!*va) {
    SorvanPrint(2, "MmMapIoSpace returned a NULL buffer when trying to allocate %lu bytes", length);
    return STATUS_NO_MEMORY;
  }
  SorvanPrint(1, "%s PhysicalAddress.QuadPart (0x%I64x), Length (%lu), VirtualAddress (%p)\n", "MapFrameBuffer",
              pa.QuadPart, length, *va);
  return STATUS_SUCCESS;
}

NTSTATUS UnmapFrameBuffer(PVOID va, ULONG length) {
  SorvanPrint(1, "%s Length (%lu), VirtualAddress (%p)\n", "UnmapFrameBuffer", length, va);
  // A null address with length 0 means nothing was mapped and counts as success. One without the
  // other is refused, since the unmap call needs both.
  if (!va && !length) return STATUS_SUCCESS;
  if (!va || !length) {
    SorvanPrint(2, "Only one of Length (%lu), VirtualAddress (%p) is NULL or 0", length, va);
    return STATUS_INVALID_PARAMETER;
  }
  MmUnmapIoSpace(va, length);
  return STATUS_SUCCESS;
}

namespace {

SorvanPciDevice* devOf(void* ctx) { return static_cast<SorvanPciDevice*>(ctx); }

// These accessors take an address that is already mapped. The register macros keep each access at
// its exact width and stop the compiler from merging or dropping it.
UCHAR read8(void*, ULONG_PTR a) { return READ_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(a)); }
USHORT read16(void*, ULONG_PTR a) { return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(a)); }
ULONG read32(void*, ULONG_PTR a) { return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(a)); }
void write8(void*, ULONG_PTR a, UCHAR v) { WRITE_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(a), v); }
void write16(void*, ULONG_PTR a, USHORT v) { WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(a), v); }
void write32(void*, ULONG_PTR a, ULONG v) { WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(a), v); }

// Ring memory has to be one physical range for the device, hence contiguous pages, here below 1
// TiB. The allocator does not clear them, so they are zeroed before use.
void* allocPages(void*, size_t size) {
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFFFFll;
  void* p = MmAllocateContiguousMemory(size, highest);
  if (!p) SorvanPrint(1, "Ran out of memory in alloc_pages_exact(%Id)\n", size);
  else RtlZeroMemory(p, size);
  return p;
}
void freePages(void*, void* va) {
  if (va) MmFreeContiguousMemory(va);
}
ULONGLONG physical(void*, void* va) { return static_cast<ULONGLONG>(MmGetPhysicalAddress(va).QuadPart); }
// Zeroing replaces the 0xCD fill of SorvanAlloc, so blocks from this operation start out clear.
void* allocBlock(void*, size_t size) {
  void* p = SorvanAlloc(size);
  if (!p) SorvanPrint(1, "Ran out of memory in alloc_pages_exact(%Id)\n", size);
  else RtlZeroMemory(p, size);
  return p;
}
void freeBlock(void*, void* va) { SorvanFree(va); }
int cfgByte(void* ctx, int where, UCHAR* v) { return PCIReadConfig(devOf(ctx), where, v, 1); }
int cfgWord(void* ctx, int where, USHORT* v) { return PCIReadConfig(devOf(ctx), where, v, 2); }
int cfgDword(void* ctx, int where, ULONG* v) { return PCIReadConfig(devOf(ctx), where, v, 4); }
// A BAR number outside 0 to 5 reports length 0, the same as a BAR that was not found.
size_t barLength(void* ctx, int bar) {
  return bar >= 0 && bar < 6 ? static_cast<size_t>(devOf(ctx)->GetPciResources()->m_Bars[bar].length) : 0;
}
// The whole BAR is mapped once, so several ranges of one BAR share a single mapping.
void* mapRange(void* ctx, int bar, size_t offset, size_t) {
  return devOf(ctx)->GetPciResources()->GetMappedAddress(bar, offset);
}
// A negative queue number gets vector 0 and the queues follow from 1: queue 0 uses vector 1, queue
// 1 uses vector 2. Without message interrupts no vector is assigned.
USHORT msixVector(void* ctx, int queue) {
  if (!devOf(ctx)->IsMsiEnabled()) return VIRTIO_MSI_NO_VECTOR;
  return queue < 0 ? 0 : static_cast<USHORT>(queue + 1);
}
void sleepMs(void*, unsigned ms) {
  // Negative means relative, in units of 100 ns: 5 ms gives -50000. At dispatch level a thread may
  // not wait, so the same time is spent in a busy stall counted in microseconds.
  LONGLONG interval = -static_cast<LONGLONG>(ms) * 10000;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL || !NT_SUCCESS(KeDelayExecutionThread(0, FALSE, &interval)))
    KeStallExecutionProcessor(ms * 1000);
}

}  // namespace

// The entries are positional: their order must follow the fields of VirtIOSystemOps.
const VirtIOSystemOps g_SorvanSystemOps = {
    read8, read16, read32, write8, write16, write32, allocPages, freePages, physical, allocBlock,
    freeBlock, cfgByte, cfgWord, cfgDword, barLength, mapRange, msixVector, sleepMs,
};
