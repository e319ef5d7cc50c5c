// VidPN negotiation and commit over the mode list built from the monitor description.
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_vidpn.h"

#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"

namespace {

// Smallest display size. It is applied to the display record in Start and GetModeList, not to the
// entries of the mode list.
constexpr ULONG kMinWidth = 640, kMinHeight = 480;

// Checks that the caller runs below DISPATCH_LEVEL, so APC level passes too. The do/while shape
// lets it stand as one statement.
#define SORVAN_PASSIVE()                                                              \
  do {                                                                                \
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL)                                         \
      RtlAssert("KeGetCurrentIrql() < DISPATCH_LEVEL", __FILE__, __LINE__, nullptr);  \
  } while (0)

// A failing release leaves the display kernel's objects in an unknown state.
void releaseMust(NTSTATUS s, const char* what) {
  if (!NT_SUCCESS(s)) RtlAssert(what, __FILE__, __LINE__, "release failed");
}

}  // namespace

// Only prepares the timer, its lock and the DPC; it is Start that sets VSync going. Clearing
// m_PostDisplay matters, because a width of 0 is how Start recognises that no firmware display was
// handed over.
SorvanVidPN::SorvanVidPN(SorvanAdapter* adapter) : m_Adapter(adapter), m_Kernel(adapter->GetDxgkInterface()) {
  RtlZeroMemory(&m_SourceState, sizeof m_SourceState);
  RtlZeroMemory(&m_PostDisplay, sizeof m_PostDisplay);
  RtlZeroMemory(m_FlipQueue, sizeof m_FlipQueue);
  m_CurrentSrcAddress.QuadPart = 0;
  KeInitializeSpinLock(&m_TimerLock);
  KeInitializeTimerEx(&m_Timer, SynchronizationTimer);
  KeInitializeDpc(&m_VSyncDpc, VSyncDpc, this);
}

SorvanVidPN::~SorvanVidPN() {
  // The DPC was given a pointer to this object, so VSync stops before the frame buffer and the
  // mode arrays go. Stop and PowerOff keep the same order.
  StopVSync();
  DestroyFrameBufferObj(TRUE);
  FreeModeArrays();
}

// The pointers and the count are dropped together, because other methods take a null m_ModeInfo or
// a count of 0 to mean that there are no modes.
void SorvanVidPN::FreeModeArrays() {
  SorvanFree(m_ModeInfo);
  SorvanFree(m_ModeNumbers);
  m_ModeInfo = nullptr;
  m_ModeNumbers = nullptr;
  m_ModeCount = 0;
}

// Builds the mode list, takes over the firmware display if the adapter is VGA, settles the first
// display record from it, and only then starts VSync. One view and one child are reported, which
// is why the rest of the class accepts only source 0 and target 0. A render-only adapter leaves
// early with none of either, no mode list and no VSync.
NTSTATUS SorvanVidPN::Start(ULONG* views, ULONG* children) {
  SORVAN_PASSIVE();
  RtlZeroMemory(&m_SourceState, sizeof m_SourceState);
  // The target stays uninitialized on a render-only adapter; otherwise it becomes 0 further down.
  m_SourceState.DispInfo.TargetId = D3DDDI_ID_UNINITIALIZED;
  if (m_Adapter->RenderOnly()) {
    SorvanPrint(1, "%s: num_scanouts == 0, render-only adapter\n", "SorvanVidPN::Start");
    *views = *children = 0;
    ResetFlipQueue();
    return STATUS_SUCCESS;
  }
  NTSTATUS status = GetModeList(&m_SourceState.DispInfo);
  if (!NT_SUCCESS(status)) {
    SorvanPrint(1, "%s GetModeList failed with %x\n", "SorvanVidPN::Start", status);
    SorvanBreak();
  }
  // Only a VGA adapter asks the kernel for the firmware display. Any other keeps what
  // m_PostDisplay holds, which is all zero on a first start and leads to the defaults below.
  if (m_Adapter->Flags() & SORVAN_FLAG_VGA) {
    status = m_Kernel->DxgkCbAcquirePostDisplayOwnership(m_Kernel->DeviceHandle, &m_PostDisplay);
    if (!NT_SUCCESS(status)) {
      SorvanPrint(1, "DxgkCbAcquirePostDisplayOwnership failed with status 0x%X Width = %d\n", status,
                  m_PostDisplay.Width);
      SorvanBreak();
      return STATUS_UNSUCCESSFUL;
    }
    SorvanPrint(1, "DxgkCbAcquirePostDisplayOwnership Width = %d Height = %d Pitch = %d ColorFormat = %d\n",
                m_PostDisplay.Width, m_PostDisplay.Height, m_PostDisplay.Pitch, m_PostDisplay.ColorFormat);
  }
  // Width 0 stands for no firmware display. The default is 1024 x 768 at 4 bytes a pixel, hence
  // the pitch of 4096.
  if (m_PostDisplay.Width == 0) {
    m_PostDisplay.Width = 1024;
    m_PostDisplay.Height = 768;
    m_PostDisplay.Pitch = 4096;
    m_PostDisplay.ColorFormat = D3DDDIFMT_X8R8G8B8;
    m_PostDisplay.TargetId = 0;
    // No frame-buffer segment is reserved here: the address stays 0 until a frame buffer exists.
  }
  auto& d = m_SourceState.DispInfo;
  // Each dimension is raised separately: 800 x 400 becomes 800 x 480. The pitch is then worked out
  // from the new width, 3200 here, and not taken from the firmware, whose rows may be laid out
  // differently.
  d.Width = m_PostDisplay.Width > kMinWidth ? m_PostDisplay.Width : kMinWidth;
  d.Height = m_PostDisplay.Height > kMinHeight ? m_PostDisplay.Height : kMinHeight;
  d.ColorFormat = D3DDDIFMT_X8R8G8B8;
  d.Pitch = d.Width * 4;
  d.TargetId = 0;
  if (d.PhysicAddress.QuadPart == 0) d.PhysicAddress = m_PostDisplay.PhysicAddress;
  *views = *children = 1;
  SorvanPrint(4, "<--- %s ColorFormat = %d\n", "SorvanVidPN::Start", d.ColorFormat);
  // The queue is reset ahead of VSync so that the first tick does not find flips from an earlier
  // run.
  ResetFlipQueue();
  StartVSync();
  return status;
}

// Writes one entry in place. The index must lie within the allocated array, as nothing here checks
// it. The stride assumes 4 bytes a pixel, so a width of 1920 gives 7680.
void SorvanVidPN::FillModeInfo(ULONG index, ULONG width, ULONG height) {
  VIDEO_MODE_INFORMATION& m = m_ModeInfo[index];
  RtlZeroMemory(&m, sizeof m);
  m.Length = sizeof m;
  m.ModeIndex = index;
  m.VisScreenWidth = width;
  m.VisScreenHeight = height;
  m.ScreenStride = width * 4;
}

// Rebuilds both arrays from the monitor description and adds one custom entry at the end. With 3
// monitor modes, entries 0 to 2 are theirs, m_CustomMode is 3 and m_ModeCount is 4. The custom
// entry starts as a copy of the 1024 x 768 mode, or of entry 0 if there is none, until
// GetDisplayInfo brings a size from the host.
NTSTATUS SorvanVidPN::GetModeList(DXGK_DISPLAY_INFORMATION* mode) {
  SORVAN_PASSIVE();
  FreeModeArrays();
  SorvanEdid& edid = m_Adapter->Edid();
  // The flexible-resolution setting is passed on before the modes are counted, so that the count
  // can reflect it.
  edid.SetFlexResolution((m_Adapter->Flags() & SORVAN_FLAG_FLEX_RES) != 0);
  ULONG n = edid.GetModeCount(&m_Adapter->Ctrl(), m_Adapter->EdidNegotiated());
  // The extra element is the custom entry's.
  m_ModeInfo = static_cast<VIDEO_MODE_INFORMATION*>(SorvanAlloc((n + 1) * sizeof(VIDEO_MODE_INFORMATION)));
  if (!m_ModeInfo) {
    SorvanPrint(2, "SorvanAdapter::GetModeList failed to allocate m_ModeInfo memory\n");
    return STATUS_NO_MEMORY;
  }
  m_ModeNumbers = static_cast<USHORT*>(SorvanAlloc((n + 1) * sizeof(USHORT)));
  if (!m_ModeNumbers) {
    SorvanPrint(2, "SorvanAdapter::GetModeList failed to allocate m_ModeNumbers memory\n");
    // This also drops m_ModeInfo, so a failure leaves no list at all instead of half of one.
    FreeModeArrays();
    return STATUS_NO_MEMORY;
  }
  m_CurrentMode = 0;
  // Only the caller's record is raised to the minimum; the modes below are listed with the sizes
  // they come with.
  if (mode->Width < kMinWidth) mode->Width = kMinWidth;
  if (mode->Height < kMinHeight) mode->Height = kMinHeight;
  mode->ColorFormat = D3DDDIFMT_X8R8G8B8;
  mode->Pitch = mode->Width * 4;
  for (ULONG i = 0; i < n; ++i) {
    m_ModeNumbers[i] = static_cast<USHORT>(i);
    FillModeInfo(i, edid.Mode(i).width, edid.Mode(i).height);
    if (edid.Mode(i).width == 1024 && edid.Mode(i).height == 768) m_CurrentMode = static_cast<USHORT>(i);
    SorvanPrint(4, "%s: modes[%d] x_res = %d, y_res = %d\n", "SorvanVidPN::GetModeList", i, edid.Mode(i).width,
                edid.Mode(i).height);
  }
  m_CustomMode = static_cast<USHORT>(n);
  m_ModeNumbers[n] = static_cast<USHORT>(n);
  m_ModeInfo[n] = m_ModeInfo[m_CurrentMode];
  // The copy brought along the index of the mode it was made from, so it needs its own.
  m_ModeInfo[n].ModeIndex = n;
  // The count has to be set before GetDisplayInfo, which finds the custom entry at m_ModeCount - 1
  // and does not rewrite it while the count is 0.
  m_ModeCount = n + 1;
  SorvanPrint(4, "ModeCount filtered %d\n", m_ModeCount);
  GetDisplayInfo();
  // The custom entry is now the current mode; the 1024 x 768 choice above served only to give it a
  // first size.
  if (m_ModeCount > m_CustomMode) m_CurrentMode = m_CustomMode;
  for (ULONG i = 0; i < m_ModeCount; ++i)
    SorvanPrint(1, "type %d, XRes = %d, YRes = %d\n", i, m_ModeInfo[i].VisScreenWidth, m_ModeInfo[i].VisScreenHeight);
  return STATUS_SUCCESS;
}

// Asks the host for its display size and compares the custom generation before and after to see
// whether one came in. Without a mode list the query is still made but no entry is written. The
// result is TRUE in either case, so it tells the caller nothing about a change.
BOOLEAN SorvanVidPN::GetDisplayInfo() {
  SorvanEdid& edid = m_Adapter->Edid();
  ULONG before = edid.CustomGeneration();
  edid.GetDisplayInfo(&m_Adapter->Ctrl(), m_Adapter->NumScanouts());
  // Only a size the host reported rewrites the custom entry; otherwise it keeps its own.
  if (edid.CustomGeneration() != before && m_ModeInfo && m_ModeCount) {
    SorvanModeSize c = edid.GetCustomMode();
    // This is the last slot, the one GetModeList set aside, so the monitor's modes are not
    // touched.
    m_CustomMode = static_cast<USHORT>(m_ModeCount - 1);
    FillModeInfo(m_CustomMode, c.width, c.height);
  }
  return TRUE;
}

// Reads the custom entry of the list, or the monitor description's own custom size while no list
// exists, so it has an answer before GetModeList has run.
NTSTATUS SorvanVidPN::GetCustomMode(USHORT* width, USHORT* height) const {
  if (!m_ModeInfo || m_CustomMode >= m_ModeCount) {
    SorvanModeSize c = m_Adapter->Edid().GetCustomMode();
    *width = c.width;
    *height = c.height;
    return STATUS_SUCCESS;
  }
  *width = static_cast<USHORT>(m_ModeInfo[m_CustomMode].VisScreenWidth);
  *height = static_cast<USHORT>(m_ModeInfo[m_CustomMode].VisScreenHeight);
  return STATUS_SUCCESS;
}

void SorvanVidPN::FillSignalInfo(D3DKMDT_VIDEO_SIGNAL_INFO* info, const VIDEO_MODE_INFORMATION* mode) const {
  // The 2200 x 1125 total timing of 1920 x 1080 at 60 Hz, applied to every mode.
  const ULONG r = m_Adapter->RefreshRate();
  info->VideoStandard = D3DKMDT_VSS_OTHER;
  // Both sizes are the visible one, so the blanking counted in the rates below does not appear in
  // them.
  info->TotalSize = {mode->VisScreenWidth, mode->VisScreenHeight};
  info->ActiveSize = info->TotalSize;
  // 2200 x 1125 is 2475000 pixels a frame, so the fraction is exactly r. At 60 Hz the pixel rate
  // is 148500000 and the line rate 67500. At 240, the highest rate the registry setting allows,
  // the product is 594000000, which still fits in 32 bits.
  info->VSyncFreq = {r * 2475000u, 2475000u};
  info->HSyncFreq = {r * 67500u / 60u, 1u};
  info->PixelRate = static_cast<SIZE_T>(r) * 2475000u;
  info->ScanLineOrdering = D3DDDI_VSSLO_PROGRESSIVE;
}

// The answer goes into IsVidPnSupported: a VidPN that cannot be driven is still a successful call,
// with FALSE there. A failing status means only that the kernel's own interfaces could not be
// queried. No VidPN at all counts as supported.
NTSTATUS SorvanVidPN::IsSupportedVidPn(DXGKARG_ISSUPPORTEDVIDPN* args) {
  SORVAN_PASSIVE();
  if (!args->hDesiredVidPn) {
    args->IsVidPnSupported = TRUE;
    return STATUS_SUCCESS;
  }
  const DXGK_VIDPN_INTERFACE* vi = nullptr;
  NTSTATUS s = m_Kernel->DxgkCbQueryVidPnInterface(args->hDesiredVidPn, DXGK_VIDPN_INTERFACE_VERSION_V1, &vi);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "DxgkCbQueryVidPnInterface failed with Status = 0x%X, hDesiredVidPn = %llu\n", s,
                (ULONGLONG)args->hDesiredVidPn);
    return s;
  }
  D3DKMDT_HVIDPNTOPOLOGY topo;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  s = vi->pfnGetTopology(args->hDesiredVidPn, &topo, &ti);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "pfnGetTopology failed with Status = 0x%X, hDesiredVidPn = %llu\n", s, (ULONGLONG)args->hDesiredVidPn);
    return s;
  }
  SIZE_T paths = 0;
  s = ti->pfnGetNumPathsFromSource(topo, 0, &paths);
  // A topology without source 0 asks nothing of this adapter, so this status is an answer and not
  // an error.
  if (s == STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY) {
    args->IsVidPnSupported = TRUE;
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "pfnGetNumPathsFromSource failed with Status = 0x%X hVidPnTopology = %llu, SourceId = %llu", s,
                (ULONGLONG)topo, 0ull);
    return s;
  }
  // No cloning: two paths from the one source is a VidPN this adapter cannot drive.
  args->IsVidPnSupported = paths < 2 ? TRUE : FALSE;
  return STATUS_SUCCESS;
}

// Makes no proposal of its own, whatever the request.
NTSTATUS SorvanVidPN::RecommendFunctionalVidPn(const DXGKARG_RECOMMENDFUNCTIONALVIDPN*) {
  return STATUS_GRAPHICS_NO_RECOMMENDED_FUNCTIONAL_VIDPN;
}

NTSTATUS SorvanVidPN::RecommendMonitorModes(const DXGKARG_RECOMMENDMONITORMODES* args) {
  SORVAN_PASSIVE();
  return AddSingleMonitorMode(args);
}

// Offers one preferred mode first and then the whole list as not preferred. The custom mode is
// preferred if it has a width, otherwise the current one. The list holds the preferred mode again,
// so the kernel may refuse that entry as a duplicate, which is not treated as an error. A mode
// object passes to the set only when pfnAddMode succeeds; after a failure it must be released
// here.
NTSTATUS SorvanVidPN::AddSingleMonitorMode(const DXGKARG_RECOMMENDMONITORMODES* args) {
  const DXGK_MONITORSOURCEMODESET_INTERFACE* mi = args->pMonitorSourceModeSetInterface;
  D3DKMDT_HMONITORSOURCEMODESET set = args->hMonitorSourceModeSet;
  // Having no modes, as after a render-only start, is a success that adds nothing.
  if (!m_ModeInfo || !m_ModeCount) return STATUS_SUCCESS;
  auto fill = [&](D3DKMDT_MONITOR_SOURCE_MODE* m, const VIDEO_MODE_INFORMATION* mode, D3DKMDT_MODE_PREFERENCE pref) {
    FillSignalInfo(&m->VideoSignalInfo, mode);
    m->ColorBasis = D3DKMDT_CB_SRGB;
    m->ColorCoeffDynamicRanges = {8, 8, 8, 8};
    m->Origin = D3DKMDT_MCO_DRIVER;
    m->Preference = pref;
  };
  const VIDEO_MODE_INFORMATION* preferred =
      (m_CustomMode < m_ModeCount && m_ModeInfo[m_CustomMode].VisScreenWidth) ? &m_ModeInfo[m_CustomMode]
                                                                               : &m_ModeInfo[m_CurrentMode];
  D3DKMDT_MONITOR_SOURCE_MODE* mode = nullptr;
  NTSTATUS s = mi->pfnCreateNewModeInfo(set, &mode);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "pfnCreateNewModeInfo failed with Status = 0x%X, hMonitorSourceModeSet = 0x%llu\n", s, (ULONGLONG)set);
    return s;
  }
  fill(mode, preferred, D3DKMDT_MP_PREFERRED);
  s = mi->pfnAddMode(set, mode);
  if (!NT_SUCCESS(s)) {
    releaseMust(mi->pfnReleaseModeInfo(set, mode), "pfnReleaseModeInfo");
    // The set already has the mode, and in this case the rest of the list is not offered.
    if (s == STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) return STATUS_SUCCESS;
    SorvanPrint(2, "pfnAddMode failed with Status = 0x%X, hMonitorSourceModeSet = 0x%llu, pMonitorSourceMode = 0x%p\n", s,
                (ULONGLONG)set, mode);
    return s;
  }
  for (ULONG i = 0; i < m_ModeCount; ++i) {
    s = mi->pfnCreateNewModeInfo(set, &mode);
    if (!NT_SUCCESS(s)) {
      SorvanPrint(2, "pfnCreateNewModeInfo failed with Status = 0x%X, hMonitorSourceModeSet = 0x%llu\n", s,
                  (ULONGLONG)set);
      return s;
    }
    SorvanPrint(4, "%s: add pref mode, dimensions %ux%u, taken from DxgkCbAcquirePostDisplayOwnership at StartDevice\n",
                "SorvanVidPN::AddSingleMonitorMode", m_ModeInfo[i].VisScreenWidth, m_ModeInfo[i].VisScreenHeight);
    fill(mode, &m_ModeInfo[i], D3DKMDT_MP_NOTPREFERRED);
    s = mi->pfnAddMode(set, mode);
    if (!NT_SUCCESS(s)) {
      releaseMust(mi->pfnReleaseModeInfo(set, mode), "pfnReleaseModeInfo");
      // A refused mode costs only itself: the loop goes on and the method still succeeds. Only a
      // failure to create a mode object ends it.
      if (s != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET)
        SorvanPrint(2, "pfnAddMode failed with Status = 0x%X, hMonitorSourceModeSet = 0x%llu, pMonitorSourceMode = 0x%p\n",
                    s, (ULONGLONG)set, mode);
    }
  }
  return STATUS_SUCCESS;
}

// Adds every mode once for each pixel format, so 4 modes give up to 8 entries.
// IsVidPnSourceModeFieldsValid accepts just these two formats at commit, and the two places must
// be changed together, or the kernel could pin a mode that the commit then refuses.
NTSTATUS SorvanVidPN::AddSingleSourceMode(const DXGK_VIDPNSOURCEMODESET_INTERFACE* i, D3DKMDT_HVIDPNSOURCEMODESET set) {
  static const D3DDDIFORMAT kFormats[2] = {D3DDDIFMT_A8R8G8B8, D3DDDIFMT_A8B8G8R8};
  for (ULONG m = 0; m < m_ModeCount; ++m) {
    for (D3DDDIFORMAT format : kFormats) {
      D3DKMDT_VIDPN_SOURCE_MODE* mode = nullptr;
      NTSTATUS s = i->pfnCreateNewModeInfo(set, &mode);
      if (!NT_SUCCESS(s)) {
        SorvanPrint(2, "pfnCreateNewModeInfo failed with Status = 0x%X, hVidPnSourceModeSet = %llu", s, (ULONGLONG)set);
        return s;
      }
      mode->Type = D3DKMDT_RMT_GRAPHICS;
      auto& g = mode->Format.Graphics;
      g.PrimSurfSize = {m_ModeInfo[m].VisScreenWidth, m_ModeInfo[m].VisScreenHeight};
      g.VisibleRegionSize = g.PrimSurfSize;
      g.Stride = m_ModeInfo[m].ScreenStride;
      g.PixelFormat = format;
      // The colour basis and the direct access mode are also tested at commit and have to agree
      // with the check there.
      g.ColorBasis = D3DKMDT_CB_SCRGB;
      g.PixelValueAccessMode = D3DKMDT_PVAM_DIRECT;
      s = i->pfnAddMode(set, mode);
      if (!NT_SUCCESS(s)) {
        releaseMust(i->pfnReleaseModeInfo(set, mode), "pfnReleaseModeInfo");
        // Duplicates are passed over, for instance when the custom entry repeats a monitor mode.
        // Any other refusal ends the method, which is stricter than the monitor and target loops.
        if (s == STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) continue;
        SorvanPrint(2, "pfnAddMode failed with Status = 0x%X, hVidPnSourceModeSet = %llu, pVidPnSourceModeInfo = %p", s,
                    (ULONGLONG)set, mode);
        return s;
      }
    }
  }
  return STATUS_SUCCESS;
}

// Describes the same list as AddSingleSourceMode, so each source size has a target mode to go with
// it. There is one entry per mode, since a target mode has no pixel format. A mode that the set
// refuses is released and skipped, and the rest are still tried.
NTSTATUS SorvanVidPN::AddSingleTargetMode(const DXGK_VIDPNTARGETMODESET_INTERFACE* i, D3DKMDT_HVIDPNTARGETMODESET set) {
  for (ULONG m = 0; m < m_ModeCount; ++m) {
    D3DKMDT_VIDPN_TARGET_MODE* mode = nullptr;
    NTSTATUS s = i->pfnCreateNewModeInfo(set, &mode);
    if (!NT_SUCCESS(s)) {
      SorvanPrint(2, "pfnCreateNewModeInfo failed with Status = 0x%X, hVidPnTargetModeSet = %llu", s, (ULONGLONG)set);
      return s;
    }
    FillSignalInfo(&mode->VideoSignalInfo, &m_ModeInfo[m]);
    mode->Preference = D3DKMDT_MP_NOTPREFERRED;
    s = i->pfnAddMode(set, mode);
    if (!NT_SUCCESS(s)) {
      releaseMust(i->pfnReleaseModeInfo(set, mode), "pfnReleaseModeInfo");
      if (s != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET)
        SorvanPrint(2, "pfnAddMode failed with Status = 0x%X, hVidPnTargetModeSet = 0x%llu, pVidPnTargetModeInfo = %p\n",
                    s, (ULONGLONG)set, mode);
    }
  }
  return STATUS_SUCCESS;
}

// Walks the paths of the constraining VidPN and, for each, offers source modes, target modes and
// transformation support, leaving alone whatever is pinned or is the pivot of the request. What is
// acquired is released again, except a new mode set that was assigned, which from then on belongs
// to the VidPN. A failing step sets s and breaks out of the loop, and the path still held is
// released after it.
NTSTATUS SorvanVidPN::EnumVidPnCofuncModality(const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args) {
  SORVAN_PASSIVE();
  D3DKMDT_HVIDPN vidpn = args->hConstrainingVidPn;
  const DXGK_VIDPN_INTERFACE* vi = nullptr;
  NTSTATUS s = m_Kernel->DxgkCbQueryVidPnInterface(vidpn, DXGK_VIDPN_INTERFACE_VERSION_V1, &vi);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "DxgkCbQueryVidPnInterface failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, (ULONGLONG)vidpn);
    return s;
  }
  D3DKMDT_HVIDPNTOPOLOGY topo;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  s = vi->pfnGetTopology(vidpn, &topo, &ti);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "pfnGetTopology failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, (ULONGLONG)vidpn);
    return s;
  }
  const D3DKMDT_VIDPN_PRESENT_PATH* path = nullptr;
  s = ti->pfnAcquireFirstPathInfo(topo, &path);
  // An empty topology has nothing to fill in, so it is a success.
  if (s == STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET) return STATUS_SUCCESS;
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "pfnAcquireFirstPathInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", s, (ULONGLONG)topo);
    return s;
  }
  while (path) {
    const UINT source = path->VidPnSourceId, target = path->VidPnTargetId;
    // 1. Source modes, unless this source is the pivot or already pinned.
    {
      D3DKMDT_HVIDPNSOURCEMODESET set;
      const DXGK_VIDPNSOURCEMODESET_INTERFACE* si;
      s = vi->pfnAcquireSourceModeSet(vidpn, source, &set, &si);
      if (!NT_SUCCESS(s)) {
        SorvanPrint(2, "pfnAcquireSourceModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, SourceId = 0x%llu\n",
                    s, (ULONGLONG)vidpn, (ULONGLONG)source);
        break;
      }
      const D3DKMDT_VIDPN_SOURCE_MODE* pinned = nullptr;
      // Success with a null pointer means that the set has no pinned mode.
      s = si->pfnAcquirePinnedModeInfo(set, &pinned);
      if (!NT_SUCCESS(s)) {
        SorvanPrint(2, "pfnAcquirePinnedModeInfo failed with Status = 0x%X, hVidPnSourceModeSet = 0x%llu\n", s,
                    (ULONGLONG)set);
        releaseMust(vi->pfnReleaseSourceModeSet(vidpn, set), "pfnReleaseSourceModeSet");
        break;
      }
      // The pivot is what the kernel holds fixed while it asks what goes with it, so its modes
      // must not be replaced.
      bool pivot = args->EnumPivotType == D3DKMDT_EPT_VIDPNSOURCE && args->EnumPivot.VidPnSourceId == source;
      // The mode goes back at once, before the set it came from. After this the pointer is only
      // compared with null and not read through.
      if (pinned) {
        NTSTATUS r = si->pfnReleaseModeInfo(set, pinned);
        if (!NT_SUCCESS(r))
          SorvanPrint(2, "pfnReleaseModeInfo failed with Status = 0x%X, hVidPnSourceModeSet = 0x%llu, pVidPnPinnedSourceModeInfo = %p\n",
                      r, (ULONGLONG)set, pinned);
        releaseMust(r, "pfnReleaseModeInfo");
      }
      NTSTATUS r = vi->pfnReleaseSourceModeSet(vidpn, set);
      if (!NT_SUCCESS(r)) {
        SorvanPrint(2, "pfnReleaseSourceModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, hVidPnSourceModeSet = 0x%llu\n",
                    r, (ULONGLONG)vidpn, (ULONGLONG)set);
        // s still holds the success of an earlier call and is what the method returns after the
        // loop, so the failure has to be moved into it.
        s = r;
        break;
      }
      if (!pinned && !pivot) {
        // set and si are reused for the new set, which is possible because the acquired one has
        // just been released.
        s = vi->pfnCreateNewSourceModeSet(vidpn, source, &set, &si);
        if (!NT_SUCCESS(s)) {
          SorvanPrint(2, "pfnCreateNewSourceModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, SourceId = 0x%llu\n",
                      s, (ULONGLONG)vidpn, (ULONGLONG)source);
          break;
        }
        s = AddSingleSourceMode(si, set);
        if (!NT_SUCCESS(s)) {
          SorvanPrint(2, "AddSingleSourceMode failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, (ULONGLONG)vidpn);
          // Until it is assigned the new set is still the driver's, so it has to be released on
          // this failure and on the next one.
          vi->pfnReleaseSourceModeSet(vidpn, set);
          break;
        }
        s = vi->pfnAssignSourceModeSet(vidpn, source, set);
        if (!NT_SUCCESS(s)) {
          SorvanPrint(2, "pfnAssignSourceModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, SourceId = 0x%llu, hVidPnSourceModeSet = 0x%llu\n",
                      s, (ULONGLONG)vidpn, (ULONGLONG)source, (ULONGLONG)set);
          vi->pfnReleaseSourceModeSet(vidpn, set);
          break;
        }
      }
    }
    // 2. Target modes, the same way.
    {
      D3DKMDT_HVIDPNTARGETMODESET set;
      const DXGK_VIDPNTARGETMODESET_INTERFACE* tsi;
      s = vi->pfnAcquireTargetModeSet(vidpn, target, &set, &tsi);
      if (!NT_SUCCESS(s)) {
        SorvanPrint(2, "pfnAcquireTargetModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, TargetId = 0x%llu\n",
                    s, (ULONGLONG)vidpn, (ULONGLONG)target);
        break;
      }
      const D3DKMDT_VIDPN_TARGET_MODE* pinned = nullptr;
      s = tsi->pfnAcquirePinnedModeInfo(set, &pinned);
      if (!NT_SUCCESS(s)) {
        SorvanPrint(2, "pfnAcquirePinnedModeInfo failed with Status = 0x%X, hVidPnTargetModeSet = 0x%llu\n", s,
                    (ULONGLONG)set);
        releaseMust(vi->pfnReleaseTargetModeSet(vidpn, set), "pfnReleaseTargetModeSet");
        break;
      }
      // Only a target pivot counts here. When the source is the pivot, the path still gets new
      // target modes, and the other way round.
      bool pivot = args->EnumPivotType == D3DKMDT_EPT_VIDPNTARGET && args->EnumPivot.VidPnTargetId == target;
      if (pinned) {
        NTSTATUS r = tsi->pfnReleaseModeInfo(set, pinned);
        if (!NT_SUCCESS(r))
          SorvanPrint(2, "pfnReleaseModeInfo failed with Status = 0x%X, hVidPnTargetModeSet = 0x%llu, pVidPnPinnedTargetModeInfo = %p\n",
                      r, (ULONGLONG)set, pinned);
        releaseMust(r, "pfnReleaseModeInfo");
      }
      NTSTATUS r = vi->pfnReleaseTargetModeSet(vidpn, set);
      if (!NT_SUCCESS(r)) {
        SorvanPrint(2, "pfnReleaseTargetModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, hVidPnTargetModeSet = 0x%llu\n",
                    r, (ULONGLONG)vidpn, (ULONGLONG)set);
        s = r;
        break;
      }
      // A target that is pinned keeps its set; replacing it would lose the mode the kernel has
      // settled on.
      if (!pinned && !pivot) {
        s = vi->pfnCreateNewTargetModeSet(vidpn, target, &set, &tsi);
        if (!NT_SUCCESS(s)) {
          SorvanPrint(2, "pfnCreateNewTargetModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, TargetId = 0x%llu\n",
                      s, (ULONGLONG)vidpn, (ULONGLONG)target);
          break;
        }
        s = AddSingleTargetMode(tsi, set);
        if (!NT_SUCCESS(s)) {
          SorvanPrint(2, "AddSingleTargetMode failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, (ULONGLONG)vidpn);
          vi->pfnReleaseTargetModeSet(vidpn, set);
          break;
        }
        s = vi->pfnAssignTargetModeSet(vidpn, target, set);
        if (!NT_SUCCESS(s)) {
          SorvanPrint(2, "pfnAssignTargetModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, TargetId = 0x%llu, hVidPnTargetModeSet = 0x%llu\n",
                      s, (ULONGLONG)vidpn, (ULONGLONG)target, (ULONGLONG)set);
          vi->pfnReleaseTargetModeSet(vidpn, set);
          break;
        }
      }
    }
    // 3. Scaling and rotation support of unpinned transformations.
    D3DKMDT_VIDPN_PRESENT_PATH copy = *path;
    // The acquired path is const, so the changes are made to a copy. The kernel sees them only
    // through pfnUpdatePathSupportInfo, which is skipped when neither transformation was open.
    bool changed = false;
    // A scaling or rotation pivot names a whole path, so source and target must both match, where
    // the pivots above needed one id.
    bool scalingPivot = args->EnumPivotType == D3DKMDT_EPT_SCALING && args->EnumPivot.VidPnSourceId == source &&
                        args->EnumPivot.VidPnTargetId == target;
    bool rotationPivot = args->EnumPivotType == D3DKMDT_EPT_ROTATION && args->EnumPivot.VidPnSourceId == source &&
                         args->EnumPivot.VidPnTargetId == target;
    if (!scalingPivot && copy.ContentTransformation.Scaling == D3DKMDT_VPPS_UNPINNED) {
      // Support is cleared first so that nothing but the two bits set below is offered.
      // IsVidPnPathFieldsValid has to accept whatever is offered here, for scaling and for
      // rotation alike.
      RtlZeroMemory(&copy.ContentTransformation.ScalingSupport, sizeof copy.ContentTransformation.ScalingSupport);
      copy.ContentTransformation.ScalingSupport.Identity = 1;
      copy.ContentTransformation.ScalingSupport.Centered = 1;
      changed = true;
    }
    if (!rotationPivot && copy.ContentTransformation.Rotation == D3DKMDT_VPPR_UNPINNED) {
      RtlZeroMemory(&copy.ContentTransformation.RotationSupport, sizeof copy.ContentTransformation.RotationSupport);
      copy.ContentTransformation.RotationSupport.Identity = 1;
      copy.ContentTransformation.RotationSupport.Rotate90 = 1;
      changed = true;
    }
    if (changed) {
      s = ti->pfnUpdatePathSupportInfo(topo, &copy);
      if (!NT_SUCCESS(s)) {
        SorvanPrint(2, "pfnUpdatePathSupportInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", s, (ULONGLONG)topo);
        break;
      }
    }
    // 4. Next path, then let this one go.
    const D3DKMDT_VIDPN_PRESENT_PATH* next = nullptr;
    // The next path is looked up from the current one, so the current path may be released only
    // afterwards.
    s = ti->pfnAcquireNextPathInfo(topo, path, &next);
    NTSTATUS r = ti->pfnReleasePathInfo(topo, path);
    if (!NT_SUCCESS(r)) {
      SorvanPrint(2, "pfnReleasePathInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu, pVidPnPresentPathTemp = %p\n",
                  r, (ULONGLONG)topo, path);
      // The next path is already held at this point and would stay held if the method left without
      // releasing it.
      if (next) ti->pfnReleasePathInfo(topo, next);
      return r;
    }
    path = next;
    // The end of the walk arrives as a status and is turned into success. The last path was
    // released above, so nothing is held on this return or the next.
    if (s == STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET) return STATUS_SUCCESS;
    if (!NT_SUCCESS(s)) {
      SorvanPrint(2, "pfnAcquireNextPathInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu, pVidPnPresentPathTemp = %p\n",
                  s, (ULONGLONG)topo, path);
      return s;
    }
  }
  // A failure inside the walk: the current path is still held.
  if (path) ti->pfnReleasePathInfo(topo, path);
  return s;
}

// Checks a pinned mode before CommitVidPn applies it, so a refused mode leaves the source state
// unchanged. A colour basis that was left uninitialized is accepted; the other fields must match
// what AddSingleSourceMode offers.
NTSTATUS SorvanVidPN::IsVidPnSourceModeFieldsValid(const D3DKMDT_VIDPN_SOURCE_MODE* mode) const {
  // The type is tested first because Format is a union, and its Graphics part has meaning only for
  // a graphics mode.
  if (mode->Type != D3DKMDT_RMT_GRAPHICS) {
    SorvanPrint(2, "pSourceMode is a non-graphics mode (0x%I64x)", (ULONGLONG)mode->Type);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  }
  const auto& g = mode->Format.Graphics;
  if (g.ColorBasis != D3DKMDT_CB_UNINITIALIZED && g.ColorBasis != D3DKMDT_CB_SCRGB) {
    SorvanPrint(2, "pSourceMode has a non-linear RGB color basis (0x%I64x)", (ULONGLONG)g.ColorBasis);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  }
  if (g.PixelValueAccessMode != D3DKMDT_PVAM_DIRECT) {
    SorvanPrint(2, "pSourceMode has a palettized access mode (0x%I64x)", (ULONGLONG)g.PixelValueAccessMode);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  }
  if (g.PixelFormat != D3DDDIFMT_A8R8G8B8 && g.PixelFormat != D3DDDIFMT_A8B8G8R8) {
    SorvanPrint(2, "pSourceMode has an unknown pixel format (0x%I64x)", (ULONGLONG)g.PixelFormat);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  }
  return STATUS_SUCCESS;
}

// Used by both the commit and the update of an active path. Ids count from 0 and there is one
// source and one target, so 0 is the only id that passes.
NTSTATUS SorvanVidPN::IsVidPnPathFieldsValid(const D3DKMDT_VIDPN_PRESENT_PATH* path) const {
  if (path->VidPnSourceId >= 1) {
    SorvanPrint(2, "VidPnSourceId is 0x%I64x is too high (MAX_VIEWS is 0x%I64x)", (ULONGLONG)path->VidPnSourceId, 1ull);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE;
  }
  if (path->VidPnTargetId >= 1) {
    SorvanPrint(2, "VidPnTargetId is 0x%I64x is too high (MAX_CHILDREN is 0x%I64x)", (ULONGLONG)path->VidPnTargetId, 1ull);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_TARGET;
  }
  if (path->GammaRamp.Type != D3DDDI_GAMMARAMP_DEFAULT) {
    SorvanPrint(2, "pPath contains a gamma ramp (0x%I64x)", (ULONGLONG)path->GammaRamp.Type);
    return STATUS_GRAPHICS_GAMMA_RAMP_NOT_SUPPORTED;
  }
  auto scaling = path->ContentTransformation.Scaling;
  // Values that the kernel left open pass together with the two scalings offered during
  // enumeration; stretching, for example, is refused.
  if (scaling != D3DKMDT_VPPS_UNINITIALIZED && scaling != D3DKMDT_VPPS_IDENTITY && scaling != D3DKMDT_VPPS_CENTERED &&
      scaling != D3DKMDT_VPPS_NOTSPECIFIED) {
    SorvanPrint(2, "pPath contains a non-identity scaling (0x%I64x)", (ULONGLONG)scaling);
    return STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED;
  }
  auto rotation = path->ContentTransformation.Rotation;
  // Of the real rotations only 90 degrees is taken, so 180 and 270 are refused.
  if (rotation != D3DKMDT_VPPR_UNINITIALIZED && rotation != D3DKMDT_VPPR_IDENTITY && rotation != D3DKMDT_VPPR_ROTATE90 &&
      rotation != D3DKMDT_VPPR_NOTSPECIFIED) {
    SorvanPrint(2, "pPath contains a not-supported rotation (0x%I64x)", (ULONGLONG)rotation);
    return STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED;
  }
  auto basis = path->VidPnTargetColorBasis;
  if (basis != D3DKMDT_CB_UNINITIALIZED && basis != D3DKMDT_CB_SCRGB) {
    SorvanPrint(2, "pPath has a non-linear RGB color basis (0x%I64x)", (ULONGLONG)basis);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  }
  return STATUS_SUCCESS;
}

// Applies the pinned source mode to the paths that start at source 0. Once the mode set has been
// acquired there are no early returns: each step leaves its status in s and control falls through
// to the releases at the end. With no paths or no pinned mode the commit succeeds and the earlier
// display state stays.
NTSTATUS SorvanVidPN::CommitVidPn(const DXGKARG_COMMITVIDPN* args) {
  SORVAN_PASSIVE();
  if (args->AffectedVidPnSourceId != 0) {
    RtlAssert("pCommitVidPn->AffectedVidPnSourceId == 0", __FILE__, __LINE__, nullptr);
    return STATUS_INVALID_PARAMETER;
  }
  // Powering a path off needs no new mode, so the VidPN is not even read.
  if (args->Flags.PathPoweredOff) return STATUS_SUCCESS;
  D3DKMDT_HVIDPN vidpn = args->hFunctionalVidPn;
  const DXGK_VIDPN_INTERFACE* vi = nullptr;
  NTSTATUS s = m_Kernel->DxgkCbQueryVidPnInterface(vidpn, DXGK_VIDPN_INTERFACE_VERSION_V1, &vi);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "DxgkCbQueryVidPnInterface failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, (ULONGLONG)vidpn);
    return s;
  }
  D3DKMDT_HVIDPNTOPOLOGY topo;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  s = vi->pfnGetTopology(vidpn, &topo, &ti);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "pfnGetTopology failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, (ULONGLONG)vidpn);
    return s;
  }
  SIZE_T paths = 0;
  s = ti->pfnGetNumPaths(topo, &paths);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "pfnGetNumPaths failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", s, (ULONGLONG)topo);
    return s;
  }
  if (paths == 0) {
    SorvanPrint(2, "%s no vidpn paths found", "SorvanVidPN::CommitVidPn");
    return STATUS_SUCCESS;
  }
  const UINT source = args->AffectedVidPnSourceId;
  D3DKMDT_HVIDPNSOURCEMODESET set;
  const DXGK_VIDPNSOURCEMODESET_INTERFACE* si;
  s = vi->pfnAcquireSourceModeSet(vidpn, source, &set, &si);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "pfnAcquireSourceModeSet failed with Status = 0x%X, hFunctionalVidPn = 0x%llu, SourceId = 0x%I64x\n",
                s, (ULONGLONG)vidpn, (ULONGLONG)source);
    return s;
  }
  const D3DKMDT_VIDPN_SOURCE_MODE* pinned = nullptr;
  const D3DKMDT_VIDPN_PRESENT_PATH* path = nullptr;
  s = si->pfnAcquirePinnedModeInfo(set, &pinned);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "pfnAcquirePinnedModeInfo failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, (ULONGLONG)vidpn);
  } else if (!pinned) {
    s = STATUS_SUCCESS;
  } else if (NT_SUCCESS(s = IsVidPnSourceModeFieldsValid(pinned))) {
    SIZE_T fromSource = 0;
    s = ti->pfnGetNumPathsFromSource(topo, source, &fromSource);
    if (!NT_SUCCESS(s))
      SorvanPrint(2, "pfnGetNumPathsFromSource failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", s, (ULONGLONG)topo);
    // s is part of the condition, so a path that fails its check or its mode change ends the loop
    // after it has been released. IsSupportedVidPn turns down two paths from the source, so one
    // pass is the usual case.
    for (SIZE_T i = 0; NT_SUCCESS(s) && i < fromSource; ++i) {
      UINT target = 0;
      s = ti->pfnEnumPathTargetsFromSource(topo, source, i, &target);
      if (!NT_SUCCESS(s)) {
        SorvanPrint(2, "pfnEnumPathTargetsFromSource failed with Status = 0x%X, hVidPnTopology = 0x%llu, SourceId = 0x%I64x, PathIndex = 0x%I64x\n",
                    s, (ULONGLONG)topo, (ULONGLONG)source, (ULONGLONG)i);
        break;
      }
      s = ti->pfnAcquirePathInfo(topo, source, target, &path);
      if (!NT_SUCCESS(s)) {
        SorvanPrint(2, "pfnAcquirePathInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu, SourceId = 0x%I64x, TargetId = 0x%I64x\n",
                    s, (ULONGLONG)topo, (ULONGLONG)source, (ULONGLONG)target);
        break;
      }
      s = IsVidPnPathFieldsValid(path);
      if (NT_SUCCESS(s)) s = SetSourceModeAndPath(pinned, path);
      // The path is released whether or not it could be applied. The result goes into r so that it
      // does not hide a failure held in s.
      NTSTATUS r = ti->pfnReleasePathInfo(topo, path);
      path = nullptr;
      if (!NT_SUCCESS(r)) {
        SorvanPrint(2, "pfnReleasePathInfo failed with Status = 0x%X, hVidPnTopoogy = 0x%llu, pVidPnPresentPath = %p\n", r,
                    (ULONGLONG)topo, path);
        releaseMust(r, "pfnReleasePathInfo");
      }
    }
  }
  // The mode goes back before the set it was acquired from.
  if (pinned) releaseMust(si->pfnReleaseModeInfo(set, pinned), "pfnReleaseModeInfo");
  releaseMust(vi->pfnReleaseSourceModeSet(vidpn, set), "pfnReleaseSourceModeSet");
  return s;
}

// Records the scaling, rotation and sizes first and then looks for a listed mode with the same
// surface size to build a frame buffer for. If the list has none, the recorded state stands, the
// frame buffer is left alone and the call succeeds.
NTSTATUS SorvanVidPN::SetSourceModeAndPath(const D3DKMDT_VIDPN_SOURCE_MODE* mode, const D3DKMDT_VIDPN_PRESENT_PATH* path) {
  const auto& g = mode->Format.Graphics;
  SorvanPrint(1, "---> %s (%dx%d)\n", "SorvanVidPN::SetSourceModeAndPath", g.VisibleRegionSize.cx, g.VisibleRegionSize.cy);
  SourceModeState& st = m_SourceState;
  st.Scaling = path->ContentTransformation.Scaling;
  st.Rotation = path->ContentTransformation.Rotation;
  st.SrcModeWidth = g.VisibleRegionSize.cx;
  st.SrcModeHeight = g.VisibleRegionSize.cy;
  st.DispInfo.Width = g.PrimSurfSize.cx;
  st.DispInfo.Height = g.PrimSurfSize.cy;
  st.Flags |= SORVAN_SOURCE_FULLSCREEN_PRESENT;
  // The format is given in bits, so the product is divided by 8: 1920 pixels at 32 bits make 7680
  // bytes. The format is the one in the display record, not the one in the pinned mode.
  st.DispInfo.Pitch = st.DispInfo.Width * BppFromPixelFormat(st.DispInfo.ColorFormat) / 8;
  // The first match wins. The custom entry is last, so it is used only when no monitor mode has
  // the same size.
  for (ULONG i = 0; i < m_ModeCount; ++i) {
    if (m_ModeInfo[i].VisScreenWidth != st.DispInfo.Width || m_ModeInfo[i].VisScreenHeight != st.DispInfo.Height)
      continue;
    NTSTATUS s = SetCurrentMode(m_ModeNumbers[i], &st);
    if (!NT_SUCCESS(s)) return s;
    // The current mode moves only once the switch has worked.
    m_CurrentMode = static_cast<USHORT>(i);
    return STATUS_SUCCESS;
  }
  return STATUS_SUCCESS;
}

// Finds the entry by its number, not its index, although GetModeList makes the two equal. The old
// frame buffer is destroyed before the new one is created, so two are not held at once. An unknown
// number fails before anything is destroyed.
NTSTATUS SorvanVidPN::SetCurrentMode(ULONG number, SourceModeState* state) {
  SorvanPrint(2, "---> %s: Mode = %d\n", "SorvanVidPN::SetCurrentMode", number);
  for (ULONG i = 0; i < m_ModeCount; ++i) {
    if (m_ModeNumbers[i] != number) continue;
    if (state->Flags & SORVAN_SOURCE_FRAMEBUFFER_ACTIVE) {
      // FALSE marks a mode change; the destructor, Stop and PowerOff pass TRUE.
      DestroyFrameBufferObj(FALSE);
      state->Flags &= ~SORVAN_SOURCE_FRAMEBUFFER_ACTIVE;
    }
    CreateFrameBufferObj(&m_ModeInfo[i], state);
    SorvanPrint(2, "%s device: setting current mode %d (%d x %d)\n", "SorvanVidPN::SetCurrentMode", number,
                m_ModeInfo[i].VisScreenWidth, m_ModeInfo[i].VisScreenHeight);
    return STATUS_SUCCESS;
  }
  SorvanPrint(2, "<--- %s failed\n", "SorvanVidPN::SetCurrentMode");
  return STATUS_UNSUCCESSFUL;
}

// Takes over only the rotation, after the same path check as a commit. Sizes, pitch and frame
// buffer stay as the last commit left them, and a refused path changes nothing.
NTSTATUS SorvanVidPN::UpdateActiveVidPnPresentPath(const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args) {
  SORVAN_PASSIVE();
  NTSTATUS s = IsVidPnPathFieldsValid(&args->VidPnPresentPathInfo);
  if (!NT_SUCCESS(s)) return s;
  m_SourceState.Flags |= SORVAN_SOURCE_FULLSCREEN_PRESENT;
  m_SourceState.Rotation = args->VidPnPresentPathInfo.ContentTransformation.Rotation;
  return STATUS_SUCCESS;
}

NTSTATUS SorvanVidPN::QueryVidPnHWCapability(DXGKARG_QUERYVIDPNHWCAPABILITY* args) {
  if (args->SourceId != 0 || args->TargetId != 0)
    RtlAssert("SourceId == 0 && TargetId == 0", __FILE__, __LINE__, nullptr);
  // 9 is binary 1001: bit 0 is rotation and bit 3 colour conversion. The scaling and cloning bits
  // between them stay 0, in line with IsSupportedVidPn, which turns cloning down.
  args->VidPnHWCaps = 9;  // driver rotation and driver colour conversion only
  return STATUS_SUCCESS;
}

// Hiding the source blacks the screen out at once. Showing it draws nothing here and only raises
// m_PendingScanout, and that only if there is a source allocation to show.
NTSTATUS SorvanVidPN::SetVidPnSourceVisibility(const DXGKARG_SETVIDPNSOURCEVISIBILITY* args) {
  SORVAN_PASSIVE();
  if (args->VidPnSourceId != 0 && args->VidPnSourceId != D3DDDI_ID_ALL)
    RtlAssert("VidPnSourceId == 0 || VidPnSourceId == D3DDDI_ID_ALL", __FILE__, __LINE__, nullptr);
  SourceModeState& st = m_SourceState;
  if (!args->Visible) {
    BlackOutScreen(&st);
  } else {
    st.Flags |= SORVAN_SOURCE_FULLSCREEN_PRESENT;
    if (m_CurrentSrcAllocation) InterlockedExchange(&m_PendingScanout, 1);
  }
  // The flag changes last, so BlackOutScreen above still runs with the earlier visibility.
  if (args->Visible)
    st.Flags &= ~SORVAN_SOURCE_NOT_VISIBLE;
  else
    st.Flags |= SORVAN_SOURCE_NOT_VISIBLE;
  return STATUS_SUCCESS;
}

// Leaves the source state in place, unlike PowerOff.
NTSTATUS SorvanVidPN::Stop() {
  StopVSync();
  DestroyFrameBufferObj(TRUE);
  return STATUS_SUCCESS;
}

// Goes further than Stop and also forgets the frame buffer, its address and the active flag. With
// the flag clear, the next SetCurrentMode goes straight to creating a frame buffer and does not
// try to destroy one that is gone.
void SorvanVidPN::PowerOff() {
  StopVSync();
  DestroyFrameBufferObj(TRUE);
  m_SourceState.FrameBuffer = nullptr;
  m_SourceState.DispInfo.PhysicAddress.QuadPart = 0;
  m_SourceState.Flags &= ~SORVAN_SOURCE_FRAMEBUFFER_ACTIVE;
}

NTSTATUS SorvanVidPN::AcquirePostDisplay() {
  // The kernel fills a local record, so a failed call cannot spoil the one kept in m_PostDisplay.
  DXGK_DISPLAY_INFORMATION info;
  RtlZeroMemory(&info, sizeof info);
  NTSTATUS s = m_Kernel->DxgkCbAcquirePostDisplayOwnership(m_Kernel->DeviceHandle, &info);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(1, "DxgkCbAcquirePostDisplayOwnership failed with status 0x%X Width = %d\n", s, info.Width);
    SorvanBreak();
    return s;
  }
  // Without a firmware display the kernel hands over nothing; the record the start made stays,
  // so a later release still describes a display.
  if (info.Width) m_PostDisplay = info;
  return s;
}

// Blacks the screen out and then describes the display to whoever takes it over, using the record
// from the start or from a later AcquirePostDisplay.
void SorvanVidPN::ReleasePostDisplay(D3DDDI_VIDEO_PRESENT_TARGET_ID target, DXGK_DISPLAY_INFORMATION* info) {
  BlackOutScreen(&m_SourceState);
  SorvanPrint(1, "StopDeviceAndReleasePostDisplayOwnership Width = %d Height = %d Pitch = %d ColorFormat = %d\n",
              m_PostDisplay.Width, m_PostDisplay.Height, m_PostDisplay.Pitch, m_PostDisplay.ColorFormat);
  *info = m_PostDisplay;
  // These two fields come after the copy of the whole record, which would overwrite them
  // otherwise.
  info->TargetId = target;
  info->AcpiId = m_SourceState.DispInfo.AcpiId;
}
#undef SORVAN_PASSIVE
