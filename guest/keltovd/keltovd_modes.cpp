// Mode list and EDID from the device, the child device, and monitor changes from interrupts.
#include "guest/keltovd/keltovd.h"

namespace kvd {

namespace {

// Candidates that RefreshModeList offers after the first mode. Each still has to pass add(), so
// the device limits and the frame buffer size decide how many remain.
const ModeSize kStandardModes[] = {
    {1024, 768},  {1280, 720},  {1280, 800},  {1280, 1024}, {1366, 768},  {1440, 900},  {1600, 900},
    {1600, 1200}, {1680, 1050}, {1920, 1080}, {1920, 1200}, {2048, 1152}, {2560, 1440}, {2560, 1600},
    {2880, 1800}, {3008, 1692}, {3200, 1800}, {3840, 2160}, {3840, 2400}, {4096, 2304}, {5120, 2880},
};

// Tests a mode at 4 bytes per pixel against the device limits. The product is widened to 64 bits
// first, so large sizes cannot wrap: 5120 x 2880 needs 58982400 bytes.
bool fits(const Adapter* a, ULONG w, ULONG h) {
  return w <= a->maxWidth && h <= a->maxHeight && ULONGLONG{w} * h * 4 <= a->fbAreaSize;
}

void add(Adapter* a, ULONG w, ULONG h) {
  // A full list or a mode that does not fit is skipped silently, so one bad candidate does not
  // stop the rest.
  if (a->modeCount >= kMaxModes || !fits(a, w, h)) return;
  // The first mode usually appears in the standard list as well, and this search keeps it from
  // being listed twice.
  for (ULONG i = 0; i < a->modeCount; ++i)
    if (a->modes[i].width == w && a->modes[i].height == h) return;
  a->modes[a->modeCount++] = {w, h};
}

}  // namespace

// Rebuilds the mode list and the EDID copy from device registers. Entry 0 is special:
// RecommendMonitorModes and AddTargetModes mark it as preferred, so it must be placed before the
// standard modes. Without mapped registers the old state stays as it is.
void RefreshModeList(Adapter* a) {
  if (!a->regs) return;
  ULONG gen = 0, prefW = 0, prefH = 0, edidSize = 0;
  UCHAR edid[128];
  bool haveEdid = false;
  // The registers can change between reads, so a pass counts only if the generation is the same
  // before and after it. After 16 unsettled passes the last values are used.
  for (int attempt = 0; attempt < 16; ++attempt) {
    gen = ReadReg(a, kConfigGen);
    prefW = ReadReg(a, kPrefWidth);
    prefH = ReadReg(a, kPrefHeight);
    edidSize = (a->caps & kCapsEdid) ? ReadReg(a, kEdidSize) : 0;
    // Only the first 128-byte block is kept. A smaller reported size counts as no EDID.
    haveEdid = edidSize >= 128;
    if (haveEdid)
      for (ULONG i = 0; i < 32; ++i) {
        ULONG d = ReadReg(a, kEdid + i * 4);
        // Each register holds four EDID bytes, lowest first: 0x04030201 becomes 01 02 03 04.
        edid[i * 4] = static_cast<UCHAR>(d);
        edid[i * 4 + 1] = static_cast<UCHAR>(d >> 8);
        edid[i * 4 + 2] = static_cast<UCHAR>(d >> 16);
        edid[i * 4 + 3] = static_cast<UCHAR>(d >> 24);
      }
    if (ReadReg(a, kConfigGen) == gen) break;
  }
  // Keeps the generation read before the data. If the device has moved on since, the next
  // comparison differs and triggers another refresh.
  a->genSeen = gen;
  a->modeCount = 0;
  // The device's preferred size is used only when it is at least 320 x 200 and fits the limits and
  // the frame buffer.
  if ((a->caps & kCapsPrefMode) && prefW >= 320 && prefW <= a->maxWidth && prefH >= 200 && prefH <= a->maxHeight &&
      ULONGLONG{prefW} * prefH * 4 <= a->fbAreaSize)
    a->modes[a->modeCount++] = {prefW, prefH};
  else if (a->maxWidth >= 1024 && a->maxHeight >= 768 && a->fbAreaSize >= 3145728)
    a->modes[a->modeCount++] = {1024, 768};
  for (const ModeSize& m : kStandardModes) add(a, m.width, m.height);

  // The old flags go first, so a device that no longer offers an EDID does not keep the earlier
  // one marked valid.
  a->flags &= ~(kEdidRetrieved | kEdidChecksumValid | kEdidHeaderValid);
  RtlZeroMemory(a->edid, sizeof a->edid);
  if (haveEdid) {
    RtlCopyMemory(a->edid, edid, 128);
    a->flags |= kEdidRetrieved;
    static const UCHAR header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    bool headerOk = true;
    for (int i = 0; i < 8; ++i) headerOk = headerOk && edid[i] == header[i];
    if (headerOk) a->flags |= kEdidHeaderValid;
    // The 128 bytes must add up to 0 modulo 256. If the first 127 sum to 0xF3, the last has to be
    // 0x0D.
    UCHAR sum = 0;
    for (int i = 0; i < 128; ++i) sum = static_cast<UCHAR>(sum + edid[i]);
    if (sum == 0) a->flags |= kEdidChecksumValid;
  }
  a->flags |= kEdidAttempted;
}

NTSTATUS QueryChildRelations(Adapter*, DXGK_CHILD_DESCRIPTOR* children, ULONG size) {
  ULONG n = size / sizeof(DXGK_CHILD_DESCRIPTOR);
  // Fills all but the last descriptor, which is left untouched as the end of the list. Room for
  // two gives one child with uid 0, and room for none or one gives no child.
  for (ULONG i = 0; i + 1 < n; ++i) {
    children[i].ChildDeviceType = TypeVideoOutput;
    children[i].ChildCapabilities.InterfaceTechnology = 10;  // D3DKMDT_VOT_DISPLAYPORT_EXTERNAL
    children[i].ChildCapabilities.MonitorOrientationAwareness = 0;
    children[i].ChildCapabilities.SupportsSdtvModes = FALSE;
    children[i].HpdAwareness = HpdAwarenessInterruptible;
    children[i].AcpiUid = 0;
    children[i].ChildUid = i;
  }
  return STATUS_SUCCESS;
}

NTSTATUS QueryChildStatus(Adapter* a, DXGK_CHILD_STATUS* status, BOOLEAN) {
  switch (status->Type) {
    case StatusConnection:
      status->HotPlug.Connected = (a->flags & kStarted) ? TRUE : FALSE;
      return STATUS_SUCCESS;
    case StatusRotation:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS QueryDeviceDescriptor(Adapter* a, ULONG, DXGK_DEVICE_DESCRIPTOR* d) {
  // Refreshes before answering, so a monitor change is seen even if no mode query came first.
  if (!(a->flags & kEdidAttempted) || ReadReg(a, kConfigGen) != a->genSeen) RefreshModeList(a);
  const ULONG valid = kEdidRetrieved | kEdidChecksumValid | kEdidHeaderValid;
  // The EDID is handed out only if it was read and both its header and checksum are good.
  // Otherwise the caller gets a failure status and no bytes.
  if ((a->flags & valid) != valid) return static_cast<NTSTATUS>(0xC01E0401);
  if (d->DescriptorOffset != 0) return static_cast<NTSTATUS>(0xC01D0008);
  // At most one block is copied: a request for 256 bytes gets 128, one for 64 gets 64.
  ULONG n = d->DescriptorLength < 128 ? d->DescriptorLength : 128;
  RtlCopyMemory(d->DescriptorBuffer, a->edid, n);
  d->DescriptorLength = n;  // the kernel must not read past the block it was given
  return STATUS_SUCCESS;
}

NTSTATUS RecommendMonitorModes(Adapter* a, const DXGKARG_RECOMMENDMONITORMODES* args) {
  if (a->modeCount == 0 || ReadReg(a, kConfigGen) != a->genSeen) RefreshModeList(a);
  const DXGK_MONITORSOURCEMODESET_INTERFACE* mi = args->pMonitorSourceModeSetInterface;
  for (ULONG i = 0; i < a->modeCount; ++i) {
    D3DKMDT_MONITOR_SOURCE_MODE* m = nullptr;
    NTSTATUS s = mi->pfnCreateNewModeInfo(args->hMonitorSourceModeSet, &m);
    if (!NT_SUCCESS(s)) return s;
    ULONG w = a->modes[i].width, h = a->modes[i].height;
    m->VideoSignalInfo.VideoStandard = D3DKMDT_VSS_OTHER;
    m->VideoSignalInfo.TotalSize = {w, h};
    m->VideoSignalInfo.ActiveSize = {w, h};
    m->VideoSignalInfo.VSyncFreq = {60, 1};
    // Timings are derived from a fixed 60 Hz with no blanking, total size equal to active size.
    // 1920 x 1080 gives 64800 lines and 124416000 pixels per second.
    m->VideoSignalInfo.HSyncFreq = {h * 60, 1};
    m->VideoSignalInfo.PixelRate = static_cast<SIZE_T>(w) * h * 60;
    m->VideoSignalInfo.ScanLineOrdering = D3DDDI_VSSLO_PROGRESSIVE;
    m->ColorBasis = D3DKMDT_CB_SRGB;
    m->ColorCoeffDynamicRanges = {8, 8, 8, 8};
    m->Origin = D3DKMDT_MCO_DRIVER;
    m->Preference = i == 0 ? D3DKMDT_MP_PREFERRED : D3DKMDT_MP_NOTPREFERRED;
    s = mi->pfnAddMode(args->hMonitorSourceModeSet, m);
    if (!NT_SUCCESS(s)) {
      // A mode that was added belongs to the set, but one that was refused must be released here.
      // A duplicate is harmless, so the loop goes on to the next mode.
      mi->pfnReleaseModeInfo(args->hMonitorSourceModeSet, m);
      if (s != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) return s;
    }
  }
  return STATUS_SUCCESS;
}

BOOLEAN InterruptRoutine(Adapter* a, ULONG) {
  if (!a->regs) return FALSE;
  // FALSE tells the kernel that the interrupt is not from this device, so masked sources must not
  // count as pending.
  ULONG pending = ReadReg(a, kIrqStatus) & ReadReg(a, kIrqMask);
  if (!pending) return FALSE;
  WriteReg(a, kIrqAck, pending);
  if (pending & 1) {
    // Set before the DPC is queued, so the DPC finds the flag. Several interrupts before it runs
    // collapse into one monitor change. Other pending bits are only acknowledged.
    InterlockedExchange(&a->configPending, 1);
    a->kernel.DxgkCbQueueDpc(a->kernel.DeviceHandle);
  }
  return TRUE;
}

void DpcRoutine(Adapter* a) {
  a->kernel.DxgkCbNotifyDpc(a->kernel.DeviceHandle);
  // Reads and clears the flag in one step, so an interrupt arriving from here on sets it again for
  // the next DPC.
  if (!InterlockedExchange(&a->configPending, 0)) return;
  DXGK_CHILD_STATUS status;
  RtlZeroMemory(&status, sizeof status);
  status.Type = StatusConnection;
  status.ChildUid = 0;
  // Reports the monitor as unplugged and then plugged in again. The reconnection makes the system
  // ask for the descriptor and the modes anew, and those queries see the new generation and
  // refresh.
  status.HotPlug.Connected = FALSE;
  a->kernel.DxgkCbIndicateChildStatus(a->kernel.DeviceHandle, &status);
  status.HotPlug.Connected = TRUE;
  a->kernel.DxgkCbIndicateChildStatus(a->kernel.DeviceHandle, &status);
}

}  // namespace kvd
