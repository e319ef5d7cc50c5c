// Adapter context, start with device window discovery, stop, power and capabilities.
#include "guest/keltovd/keltovd.h"

namespace kvd {

// The offset is in bytes while regs points to 32-bit words, hence the division: kConfigGen, 0x04C,
// is word 19. With a 4096-byte window the last readable offset is 0xFFC. A result of 0 may mean
// either a zero register or no window.
ULONG ReadReg(Adapter* a, ULONG offset) {
  KeMemoryBarrier();
  if (!a->regs || offset + 4 > a->regsLength) return 0;
  return READ_REGISTER_ULONG(a->regs + offset / 4);
}

// Without a window the write is dropped silently. The barrier keeps earlier memory writes ahead of
// the register write that may announce them.
void WriteReg(Adapter* a, ULONG offset, ULONG value) {
  KeMemoryBarrier();
  if (!a->regs || offset + 4 > a->regsLength) return;
  WRITE_REGISTER_ULONG(a->regs + offset / 4, value);
}

namespace {

// Best effort: a failure here is not reported and does not stop the start. The memory size is
// written only once all the strings are in.
void WriteDescriptionValues(Adapter* a) {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(a->pdo, PLUGPLAY_REGKEY_DRIVER, KEY_SET_VALUE, &key))) return;
  struct {
    const WCHAR* name;
    const WCHAR* text;
  } strings[] = {{u"HardwareInformation.ChipType", u"Kelto Paravirtual Display"},
                 {u"HardwareInformation.DacType", u"Internal"},
                 {u"HardwareInformation.AdapterString", u"Kelto Paravirtual Display Adapter"},
                 {u"HardwareInformation.BiosString", u"Kelto Virtual Firmware"}};
  bool ok = true;
  for (auto& s : strings) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, s.name);
    // Counts bytes of 16-bit characters without the terminator, which the call below adds:
    // "Internal" gives 16 and is stored as 18.
    ULONG bytes = 0;
    while (s.text[bytes / 2]) bytes += 2;
    if (!NT_SUCCESS(ZwSetValueKey(key, &name, 0, REG_SZ, s.text, bytes + 2))) {
      ok = false;
      break;
    }
  }
  if (ok) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"HardwareInformation.MemorySize");
    ULONG zero = 0;
    ZwSetValueKey(key, &name, 0, REG_DWORD, &zero, sizeof zero);
  }
  ZwClose(key);
}

// Finds both windows, maps the registers first, and maps video memory only after the device has
// identified itself and its geometry has been checked. Failures after the register mapping undo it
// through ReleaseWindows.
NTSTATUS MapWindows(Adapter* a) {
  USHORT command = 0;
  ULONG read = 0;
  // Reads the 16-bit PCI command register at configuration offset 4. A failed read or write only
  // leaves a marker; the identity check further down decides whether the device answers.
  NTSTATUS s = a->kernel.DxgkCbReadDeviceSpace(a->kernel.DeviceHandle, DXGK_WHICHSPACE_CONFIG, &command, 4, 2, &read);
  WriteMapMarker("Map_CmdBefore", NT_SUCCESS(s) ? command : static_cast<ULONG>(s), true);
  if (NT_SUCCESS(s) && (command & 6) != 6) {
    command |= 6;  // memory decoding and bus mastering
    ULONG written = 0;
    NTSTATUS w = a->kernel.DxgkCbWriteDeviceSpace(a->kernel.DeviceHandle, DXGK_WHICHSPACE_CONFIG, &command, 4, 2, &written);
    WriteMapMarker("Map_CmdWrite", static_cast<ULONG>(w), true);
  }
  const CM_RESOURCE_LIST* list = a->deviceInfo.TranslatedResourceList;
  if (!list || list->Count == 0) {
    WriteMapMarker("Map_NoResources", static_cast<ULONG>(kConfigError), true);
    return kConfigError;
  }
  ULONGLONG regStart = 0, regLength = 0, vramStart = 0, vramLength = 0;
  bool any = false;
  const CM_FULL_RESOURCE_DESCRIPTOR* full = list->List;
  for (ULONG f = 0; f < list->Count; ++f) {
    const CM_PARTIAL_RESOURCE_LIST& partial = full->PartialResourceList;
    for (ULONG i = 0; i < partial.Count; ++i) {
      const CM_PARTIAL_RESOURCE_DESCRIPTOR* d = &partial.PartialDescriptors[i];
      if (d->Type != CmResourceTypeMemory && d->Type != CmResourceTypeMemoryLarge) continue;
      ULONGLONG start = 0, length = RtlCmDecodeMemIoResource(d, &start);
      if (!length) continue;
      // The shortest memory range becomes the register window and the longest the video memory,
      // whatever their order in the list. A single range would fill both roles and is refused
      // below, because vramLength must exceed regLength.
      if (!any || length < regLength) regStart = start, regLength = length;
      if (!any || length > vramLength) vramStart = start, vramLength = length;
      any = true;
    }
    // Entries vary in length, so the next one starts right after this one's last partial
    // descriptor; indexing List by f would land in the wrong place.
    full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR*>(&partial.PartialDescriptors[partial.Count]);
  }
  if (!any && list->List[0].PartialResourceList.Count == 0) {
    WriteMapMarker("Map_NoResources", static_cast<ULONG>(kConfigError), true);
    return kConfigError;
  }
  if (!any || regLength < 4096 || vramLength <= regLength) {
    WriteMapMarker("Map_BarNotFound", static_cast<ULONG>(kConfigError), true);
    return kConfigError;
  }
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(regStart);
  a->regs = static_cast<volatile ULONG*>(MmMapIoSpaceEx(pa, 4096, PAGE_READWRITE | PAGE_NOCACHE));
  if (!a->regs) {
    WriteMapMarker("Map_NoMap", static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), true);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Must be set before the first ReadReg, which otherwise returns 0 and makes the magic check
  // fail.
  a->regsLength = 4096;
  ULONG magic = ReadReg(a, kMagic), version = ReadReg(a, kVersion);
  // Only the upper half of the version must match: 0x00010003 is accepted, 0x00020000 refused.
  if (magic != kMagicValue || (version & 0xFFFF0000u) != 0x00010000u) {
    WriteMapMarker("Map_BadMagic", static_cast<ULONG>(kConfigError), true);
    WriteMapMarker("Map_Magic", magic, true);
    WriteMapMarker("Map_Version", version, true);
    WriteMapMarker("Map_RegsPhys", static_cast<ULONG>(regStart), true);
    WriteMapMarker("Map_RegsLen", static_cast<ULONG>(regLength), true);
    WriteMapMarker("Map_VramPhys", static_cast<ULONG>(vramStart), true);
    // Recorded in 4096-byte pages, so 64 MiB appears as 16384.
    WriteMapMarker("Map_VramLen", static_cast<ULONG>(vramLength / 4096), true);
    ReleaseWindows(a);
    return kConfigError;
  }
  a->caps = ReadReg(a, kCaps);
  a->fbAreaSize = ReadReg(a, kFbAreaSize);
  a->ringOffset = ReadReg(a, kRingOffset);
  a->ringEntries = ReadReg(a, kRingEntries);
  a->cursorOffset = ReadReg(a, kCursorOffset);
  a->cursorMax = ReadReg(a, kCursorMax);
  a->maxWidth = ReadReg(a, kMaxWidth);
  a->maxHeight = ReadReg(a, kMaxHeight);
  // Held in 64 bits, as are the sums compared with it, so large register values cannot wrap past
  // the checks. A ring of 256 entries needs 4096 bytes after ringOffset; 384 entries fail the
  // power-of-two test.
  ULONGLONG vramSize = ReadReg(a, kVramSize);
  // The device's own numbers decide every later offset into video memory: all must fit.
  bool ok = vramSize != 0 && vramSize <= vramLength && a->ringEntries >= 2 &&
            (a->ringEntries & (a->ringEntries - 1)) == 0 && a->fbAreaSize <= vramSize &&
            ULONGLONG{a->ringOffset} + ULONGLONG{a->ringEntries} * 16 <= vramSize;
  // The cursor image is a square of 4-byte pixels: a cursorMax of 64 needs 16384 bytes. Without
  // the capability bit its registers are not checked.
  if (ok && (a->caps & kCapsCursor))
    ok = a->cursorMax != 0 && ULONGLONG{a->cursorOffset} + ULONGLONG{a->cursorMax} * a->cursorMax * 4 <= vramSize;
  if (!ok) {
    WriteMapMarker("Map_BadGeometry", static_cast<ULONG>(kConfigError), true);
    ReleaseWindows(a);
    return kConfigError;
  }
  pa.QuadPart = static_cast<LONGLONG>(vramStart);
  a->vram = static_cast<UCHAR*>(MmMapIoSpaceEx(pa, vramSize, PAGE_READWRITE));
  if (!a->vram) {
    ReleaseWindows(a);
    WriteMapMarker("Map_NoMap", static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), true);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The narrowing loses nothing, because vramSize came from one 32-bit register.
  a->vramLength = static_cast<ULONG>(vramSize);
  a->vramPhysical = pa;
  return STATUS_SUCCESS;
}

}  // namespace

// Serves failed starts, stops and removal alike; clearing the pointers at the end makes a second
// call harmless. Interrupts and scan-out are switched off first, while the registers can still be
// reached.
void ReleaseWindows(Adapter* a) {
  if (a->regs) {
    WriteReg(a, kIrqMask, 0);
    WriteReg(a, kHeadEnable, 0);
    WriteReg(a, kHeadApply, 1);
    MmUnmapIoSpace(const_cast<ULONG*>(a->regs), a->regsLength);
  }
  if (a->vram) {
    // A mode whose frame buffer lies in this window would keep a dangling pointer after the unmap,
    // so its address, pointer and active flag are cleared.
    ULONGLONG p = static_cast<ULONGLONG>(a->mode.physical.QuadPart);
    ULONGLONG start = static_cast<ULONGLONG>(a->vramPhysical.QuadPart);
    if (p >= start && p < start + a->vramLength) {
      a->mode.physical.QuadPart = 0;
      a->mode.frameBuffer = nullptr;
      a->mode.flags &= ~kFrameBufferActive;
    }
    MmUnmapIoSpace(a->vram, a->vramLength);
  }
  a->regs = nullptr;
  a->regsLength = 0;
  a->vram = nullptr;
  a->vramLength = 0;
}

NTSTATUS AddDevice(DEVICE_OBJECT* pdo, PVOID* context) {
  if (!pdo || !context) return STATUS_INVALID_PARAMETER;
  *context = nullptr;
  auto* a = static_cast<Adapter*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(Adapter), KVD_TAG));
  if (!a) return STATUS_NO_MEMORY;
  // Zeroed pointers let RemoveDevice run even if the adapter was never started. The context lives
  // until RemoveDevice frees it.
  RtlZeroMemory(a, sizeof *a);
  a->pdo = pdo;
  a->power = PowerDeviceD0;
  *context = a;
  return STATUS_SUCCESS;
}

NTSTATUS StartDevice(Adapter* a, DXGK_START_INFO* start, DXGKRNL_INTERFACE* kernel, ULONG* sources, ULONG* children) {
  // Both structures are copied, and the kernel interface must be in place before the callbacks
  // below are used.
  a->startInfo = *start;
  a->kernel = *kernel;
  RtlZeroMemory(&a->mode, sizeof a->mode);
  a->mode.targetId = D3DDDI_ID_UNINITIALIZED;
  NTSTATUS s = a->kernel.DxgkCbGetDeviceInformation(a->kernel.DeviceHandle, &a->deviceInfo);
  if (!NT_SUCCESS(s)) return s;
  WriteDescriptionValues(a);
  s = MapWindows(a);
  if (!NT_SUCCESS(s)) return s;
  WriteReg(a, kReset, 1);
  // The ring counters restart together with the device reset above.
  a->producer = a->published = 0;
  a->overflow = false;
  RefreshModeList(a);
  if (a->modeCount == 0) {
    ReleaseWindows(a);
    return kConfigError;
  }
  CurrentMode& m = a->mode;
  // The first entry of the mode list is the starting mode, which is why an empty list fails the
  // start. A width of 1920 gives a pitch of 7680 bytes.
  m.width = m.srcWidth = a->modes[0].width;
  m.height = m.srcHeight = a->modes[0].height;
  m.pitch = m.width * 4;
  m.format = D3DDDIFMT_A8R8G8B8;
  m.physical = a->vramPhysical;
  m.frameBuffer = a->vram;
  m.flags = kFrameBufferInVram;
  m.targetId = 0;
  m.acpiId = 0;
  // Acknowledges all pending status bits before unmasking, so leftovers from before the start
  // don't raise an interrupt. The mask 9 sets bits 0 and 3.
  WriteReg(a, kIrqAck, 0xFFFFFFFFu);
  WriteReg(a, kIrqMask, 9);
  a->flags |= kStarted;
  *sources = 1;
  *children = 1;
  return STATUS_SUCCESS;
}

NTSTATUS StopDevice(Adapter* a) {
  ReleaseWindows(a);
  a->flags &= ~kStarted;
  return STATUS_SUCCESS;
}

NTSTATUS StopDeviceAndReleasePostDisplayOwnership(Adapter* a, D3DDDI_VIDEO_PRESENT_TARGET_ID, DXGK_DISPLAY_INFORMATION* info) {
  BlackOut(a);
  // The mode is copied out before StopDevice, since releasing the windows zeroes a physical
  // address inside video memory.
  info->Width = a->mode.width;
  info->Height = a->mode.height;
  info->Pitch = a->mode.pitch;
  info->ColorFormat = a->mode.format;
  info->PhysicAddress = a->mode.physical;
  info->TargetId = a->mode.targetId;
  info->AcpiId = a->mode.acpiId;
  return StopDevice(a);
}

NTSTATUS RemoveDevice(Adapter* a) {
  if (!a) return STATUS_SUCCESS;
  // A removal without a stop must not leave the device scanning out of unmapped windows.
  ReleaseWindows(a);
  ExFreePoolWithTag(a, KVD_TAG);
  return STATUS_SUCCESS;
}

NTSTATUS SetPowerState(Adapter* a, ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION) {
  if (uid != DISPLAY_ADAPTER_HW_ID) return STATUS_SUCCESS;
  // Only a return from D3 to D0 hides the sources; other transitions just record the state.
  // Requests for any other uid succeed without effect.
  if (state == PowerDeviceD0 && a->power == PowerDeviceD3) {
    DXGKARG_SETVIDPNSOURCEVISIBILITY hide{D3DDDI_ID_ALL, FALSE};
    SetVidPnSourceVisibility(a, &hide);
  }
  a->power = state;
  return STATUS_SUCCESS;
}

NTSTATUS QueryAdapterInfo(Adapter* a, const DXGKARG_QUERYADAPTERINFO* args) {
  switch (args->Type) {
    case DXGKQAITYPE_DRIVERCAPS: {
      if (args->OutputDataSize < sizeof(DXGK_DRIVERCAPS)) return STATUS_BUFFER_TOO_SMALL;
      auto* caps = static_cast<DXGK_DRIVERCAPS*>(args->pOutputData);
      RtlZeroMemory(caps, sizeof *caps);
      // Sets all 64 bits, so no physical address is excluded.
      caps->HighestAcceptableAddress.QuadPart = -1;
      caps->WDDMVersion = DXGKDDI_WDDMv1_2;
      caps->SupportNonVGA = TRUE;
      // Without a usable hardware cursor the pointer fields stay zero. Otherwise the size limit is
      // the cursorMax that MapWindows checked against video memory.
      if (a->regs && (a->caps & kCapsCursor) && a->cursorMax) {
        caps->MaxPointerWidth = caps->MaxPointerHeight = a->cursorMax;
        caps->PointerCaps.Monochrome = 1;
        caps->PointerCaps.Color = 1;
      }
      return STATUS_SUCCESS;
    }
    case DXGKQAITYPE_DISPLAY_DRIVERCAPS_EXTENSION:
      if (args->OutputDataSize < 4) return STATUS_INVALID_PARAMETER;
      // Clears the whole buffer the caller gave, not just the first four bytes, before setting the
      // one bit.
      RtlZeroMemory(args->pOutputData, args->OutputDataSize);
      static_cast<DXGK_DISPLAY_DRIVERCAPS_EXTENSION*>(args->pOutputData)->VirtualModeSupport = 1;
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

}  // namespace kvd
