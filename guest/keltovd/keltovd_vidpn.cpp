// VidPN negotiation and commit, the head's scan-out, blackout and the system display enable.
#include "guest/keltovd/keltovd.h"

namespace kvd {

namespace {

// Called before the list is used for mode sets. An empty list or a changed configuration
// generation leads to a full refresh, otherwise the cost is one register read.
void refreshIfStale(Adapter* a) {
  if (a->modeCount == 0 || ReadReg(a, kConfigGen) != a->genSeen) RefreshModeList(a);
}

// Offers each listed size as a 32-bit graphics mode. The format, colour basis and access mode are
// among those CommitVidPn accepts, so the three must change together.
NTSTATUS AddSourceModes(Adapter* a, const DXGK_VIDPNSOURCEMODESET_INTERFACE* i, D3DKMDT_HVIDPNSOURCEMODESET set) {
  refreshIfStale(a);
  for (ULONG n = 0; n < a->modeCount; ++n) {
    D3DKMDT_VIDPN_SOURCE_MODE* m = nullptr;
    NTSTATUS s = i->pfnCreateNewModeInfo(set, &m);
    if (!NT_SUCCESS(s)) return s;
    m->Type = D3DKMDT_RMT_GRAPHICS;
    auto& g = m->Format.Graphics;
    g.PrimSurfSize = g.VisibleRegionSize = {a->modes[n].width, a->modes[n].height};
    // Four bytes per pixel without padding, the same pitch that CommitVidPn programs: 1920 pixels
    // give 7680 bytes.
    g.Stride = a->modes[n].width * 4;
    g.PixelFormat = D3DDDIFMT_A8R8G8B8;
    g.ColorBasis = D3DKMDT_CB_SCRGB;
    g.PixelValueAccessMode = D3DKMDT_PVAM_DIRECT;
    s = i->pfnAddMode(set, m);
    if (!NT_SUCCESS(s)) {
      // Ownership passes to the set only when the add succeeds. A refused mode is released here,
      // and a duplicate does not end the enumeration.
      i->pfnReleaseModeInfo(set, m);
      if (s != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) return s;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS AddTargetMode(const DXGK_VIDPNTARGETMODESET_INTERFACE* i, D3DKMDT_HVIDPNTARGETMODESET set, ULONG w, ULONG h,
                       bool preferred) {
  D3DKMDT_VIDPN_TARGET_MODE* m = nullptr;
  NTSTATUS s = i->pfnCreateNewModeInfo(set, &m);
  if (!NT_SUCCESS(s)) return s;
  auto& v = m->VideoSignalInfo;
  v.VideoStandard = D3DKMDT_VSS_OTHER;
  v.TotalSize = v.ActiveSize = {w, h};
  // A virtual head has no real timing to report, so the frequencies and the pixel rate are left
  // unspecified.
  v.VSyncFreq = v.HSyncFreq = {D3DKMDT_FREQUENCY_NOTSPECIFIED, D3DKMDT_FREQUENCY_NOTSPECIFIED};
  v.PixelRate = D3DKMDT_FREQUENCY_NOTSPECIFIED;
  v.ScanLineOrdering = D3DDDI_VSSLO_PROGRESSIVE;
  m->Preference = preferred ? D3DKMDT_MP_PREFERRED : D3DKMDT_MP_NOTPREFERRED;
  s = i->pfnAddMode(set, m);
  if (!NT_SUCCESS(s)) {
    i->pfnReleaseModeInfo(set, m);
    if (s != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) return s;
  }
  return STATUS_SUCCESS;
}

// Fills a target mode set. A pinned source leaves just one possible size, without one the whole
// mode list is offered. Either way the size equal to entry 0 is marked as preferred.
NTSTATUS AddTargetModes(Adapter* a, const DXGK_VIDPNTARGETMODESET_INTERFACE* i, D3DKMDT_HVIDPNTARGETMODESET set,
                        const D3DKMDT_VIDPN_SOURCE_MODE* pinnedSource) {
  refreshIfStale(a);
  auto preferred = [&](ULONG w, ULONG h) {
    return a->modeCount && a->modes[0].width == w && a->modes[0].height == h;
  };
  // The head scans out the surface at its own size, so the target mode must equal the pinned
  // source size. No other size is offered.
  if (pinnedSource) {
    ULONG w = pinnedSource->Format.Graphics.PrimSurfSize.cx, h = pinnedSource->Format.Graphics.PrimSurfSize.cy;
    return AddTargetMode(i, set, w, h, preferred(w, h));
  }
  for (ULONG n = 0; n < a->modeCount; ++n) {
    NTSTATUS s = AddTargetMode(i, set, a->modes[n].width, a->modes[n].height, preferred(a->modes[n].width, a->modes[n].height));
    if (!NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}

// Shared by CommitVidPn and UpdateActiveVidPnPresentPath, so both accept the same paths: source 0
// to target 0, default gamma, no turn, and identity or centered scaling. Uninitialized or
// unspecified values pass as well.
NTSTATUS CheckPath(const D3DKMDT_VIDPN_PRESENT_PATH* p) {
  if (p->VidPnSourceId != 0) return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE;
  if (p->VidPnTargetId != 0) return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_TARGET;
  if (p->GammaRamp.Type != D3DDDI_GAMMARAMP_DEFAULT) return STATUS_GRAPHICS_GAMMA_RAMP_NOT_SUPPORTED;
  auto sc = p->ContentTransformation.Scaling;
  if (sc != D3DKMDT_VPPS_UNINITIALIZED && sc != D3DKMDT_VPPS_IDENTITY && sc != D3DKMDT_VPPS_CENTERED &&
      sc != D3DKMDT_VPPS_NOTSPECIFIED)
    return STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED;
  auto ro = p->ContentTransformation.Rotation;
  if (ro != D3DKMDT_VPPR_UNINITIALIZED && ro != D3DKMDT_VPPR_IDENTITY && ro != D3DKMDT_VPPR_NOTSPECIFIED)
    return STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED;
  if (p->VidPnTargetColorBasis != D3DKMDT_CB_SCRGB && p->VidPnTargetColorBasis != D3DKMDT_CB_UNINITIALIZED)
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  return STATUS_SUCCESS;
}

// Sets the scan-out size and switches the head on. The caller should store the new mode only after
// success, since the head can still refuse it after the checks here.
NTSTATUS ProgramHead(Adapter* a, ULONG w, ULONG h, ULONG pitch) {
  // The whole frame must lie within the frame buffer area, computed in 64 bits. 1920 x 1080 at a
  // pitch of 7680 takes 8294400 bytes.
  if (!a->regs || !w || !h || ULONGLONG{pitch} < ULONGLONG{w} * 4 || ULONGLONG{pitch} * h > a->fbAreaSize)
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  WriteReg(a, kHeadWidth, w);
  WriteReg(a, kHeadHeight, h);
  WriteReg(a, kHeadStride, pitch);
  WriteReg(a, kHeadFormat, kFormatXR24);
  // Scan-out starts at offset 0, which matches the frame buffer pointer that CommitVidPn sets to
  // the start of video memory.
  WriteReg(a, kHeadFbOffset, 0);
  WriteReg(a, kHeadEnable, 1);
  // Written last, after all the settings it applies.
  WriteReg(a, kHeadApply, 1);
  // The status is read after the apply, and bit 1 is taken as a refusal. Interrupt bit 8 is
  // acknowledged here as well, since the failure is reported through the return value.
  if (ReadReg(a, kHeadStatus) & 2) {
    WriteReg(a, kIrqAck, 8);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  }
  return STATUS_SUCCESS;
}

void ScanoutOff(Adapter* a) {
  // The enable bit alone is not enough: as in ProgramHead, the apply write follows it.
  WriteReg(a, kHeadEnable, 0);
  WriteReg(a, kHeadApply, 1);
}

}  // namespace

// Clears the frame buffer to black but skips the part already recorded as black in zeroStart and
// zeroEnd. These are physical addresses, end exclusive, and presents reset them to 0.
void BlackOut(Adapter* a) {
  CurrentMode& m = a->mode;
  ULONGLONG start = static_cast<ULONGLONG>(m.physical.QuadPart);
  ULONGLONG end = start + ULONGLONG{m.height} * m.pitch;
  if ((m.flags & kFrameBufferActive) && m.frameBuffer) {
    ULONGLONG zs = m.zeroStart, ze = m.zeroEnd;
    // No overlap with the recorded range, or none recorded, so the whole frame is cleared.
    if (end <= zs || start >= ze) {
      RtlZeroMemory(m.frameBuffer, end - start);
    } else {
      // Only the parts before and after the black range are cleared. If the first 3145728 bytes of
      // a 3686400-byte frame are black, just the last 540672 are written. An equal range writes
      // nothing.
      if (zs > start) RtlZeroMemory(m.frameBuffer, zs - start);
      if (end > ze) RtlZeroMemory(m.frameBuffer + (ze - start), end - ze);
    }
  }
  m.zeroStart = start;
  m.zeroEnd = end;
}

NTSTATUS IsSupportedVidPn(Adapter* a, DXGKARG_ISSUPPORTEDVIDPN* args) {
  // No VidPN means no display is asked for, which is always possible.
  if (!args->hDesiredVidPn) {
    args->IsVidPnSupported = TRUE;
    return STATUS_SUCCESS;
  }
  const DXGK_VIDPN_INTERFACE* vi;
  NTSTATUS s = a->kernel.DxgkCbQueryVidPnInterface(args->hDesiredVidPn, DXGK_VIDPN_INTERFACE_VERSION_V1, &vi);
  if (!NT_SUCCESS(s)) return s;
  D3DKMDT_HVIDPNTOPOLOGY t;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  s = vi->pfnGetTopology(args->hDesiredVidPn, &t, &ti);
  if (!NT_SUCCESS(s)) return s;
  SIZE_T n = 0;
  s = ti->pfnGetNumPathsFromSource(t, 0, &n);
  // A failure status by class, but here it only says that source 0 is unused, so the VidPN is
  // supported.
  if (s == STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY) {
    args->IsVidPnSupported = TRUE;
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(s)) return s;
  // One source can feed at most one target, so cloning is reported as unsupported. The call itself
  // still succeeds, since the answer travels in the flag.
  args->IsVidPnSupported = n < 2 ? TRUE : FALSE;
  return STATUS_SUCCESS;
}

// Walks all paths of the constraining VidPN and fills in what is still open: source modes, target
// modes, then scaling and rotation support. The pivot is what the system holds fixed, so it is
// left alone, and so is anything pinned.
NTSTATUS EnumVidPnCofuncModality(Adapter* a, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args) {
  D3DKMDT_HVIDPN v = args->hConstrainingVidPn;
  const DXGK_VIDPN_INTERFACE* vi;
  NTSTATUS s = a->kernel.DxgkCbQueryVidPnInterface(v, DXGK_VIDPN_INTERFACE_VERSION_V1, &vi);
  if (!NT_SUCCESS(s)) return s;
  D3DKMDT_HVIDPNTOPOLOGY t;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  if (!NT_SUCCESS(s = vi->pfnGetTopology(v, &t, &ti))) return s;
  const D3DKMDT_VIDPN_PRESENT_PATH* path = nullptr;
  s = ti->pfnAcquireFirstPathInfo(t, &path);
  // An empty topology leaves nothing to fill in. If another success status comes back without a
  // path, the loop is skipped with the same result.
  if (s == STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET) return STATUS_SUCCESS;
  if (!NT_SUCCESS(s)) return s;
  while (path) {
    D3DKMDT_HVIDPNSOURCEMODESET sset = nullptr;
    const DXGK_VIDPNSOURCEMODESET_INTERFACE* si = nullptr;
    const D3DKMDT_VIDPN_SOURCE_MODE* spinned = nullptr;
    s = vi->pfnAcquireSourceModeSet(v, path->VidPnSourceId, &sset, &si);
    if (NT_SUCCESS(s)) s = si->pfnAcquirePinnedModeInfo(sset, &spinned);
    // An unpinned mode is reported by a success status other than STATUS_SUCCESS with a null mode.
    // It is normalized here, and spinned tells the cases apart.
    if (NT_SUCCESS(s)) s = STATUS_SUCCESS;
    // Source modes, unless this path's source is the pivot.
    if (NT_SUCCESS(s) && !(args->EnumPivotType == D3DKMDT_EPT_VIDPNSOURCE &&
                           args->EnumPivot.VidPnSourceId == path->VidPnSourceId) && !spinned) {
      // The acquired set is given up before a new one is built. Clearing sset keeps the cleanup
      // below from releasing it a second time.
      vi->pfnReleaseSourceModeSet(v, sset);
      sset = nullptr;
      D3DKMDT_HVIDPNSOURCEMODESET fresh;
      s = vi->pfnCreateNewSourceModeSet(v, path->VidPnSourceId, &fresh, &si);
      if (NT_SUCCESS(s)) {
        s = AddSourceModes(a, si, fresh);
        if (NT_SUCCESS(s)) s = vi->pfnAssignSourceModeSet(v, path->VidPnSourceId, fresh);
        // A successful assign hands the new set over to the VidPN. If filling or assigning fails,
        // it still belongs to this function and must be released.
        if (!NT_SUCCESS(s)) vi->pfnReleaseSourceModeSet(v, fresh);
      }
    }
    // Target modes, unless this path's target is the pivot.
    if (NT_SUCCESS(s) && !(args->EnumPivotType == D3DKMDT_EPT_VIDPNTARGET &&
                           args->EnumPivot.VidPnTargetId == path->VidPnTargetId)) {
      D3DKMDT_HVIDPNTARGETMODESET tset;
      const DXGK_VIDPNTARGETMODESET_INTERFACE* tsi;
      const D3DKMDT_VIDPN_TARGET_MODE* tpinned = nullptr;
      s = vi->pfnAcquireTargetModeSet(v, path->VidPnTargetId, &tset, &tsi);
      if (NT_SUCCESS(s)) {
        s = tsi->pfnAcquirePinnedModeInfo(tset, &tpinned);
        if (NT_SUCCESS(s)) s = STATUS_SUCCESS;
        // Released at once, but the pointer is kept: from here on it is only compared with null to
        // learn whether a mode was pinned, never followed.
        if (tpinned) tsi->pfnReleaseModeInfo(tset, tpinned);
        vi->pfnReleaseTargetModeSet(v, tset);
        if (NT_SUCCESS(s) && !tpinned) {
          D3DKMDT_HVIDPNTARGETMODESET fresh;
          s = vi->pfnCreateNewTargetModeSet(v, path->VidPnTargetId, &fresh, &tsi);
          if (NT_SUCCESS(s)) {
            // spinned is still held here, because its size decides which target modes are
            // possible.
            s = AddTargetModes(a, tsi, fresh, spinned);
            if (NT_SUCCESS(s)) s = vi->pfnAssignTargetModeSet(v, path->VidPnTargetId, fresh);
            if (!NT_SUCCESS(s)) vi->pfnReleaseTargetModeSet(v, fresh);
          }
        }
      }
    }
    // Released only after the target modes are built. If the source set was replaced above,
    // spinned is null, so the new interface pointer in si is not used here.
    if (spinned) si->pfnReleaseModeInfo(sset, spinned);
    if (sset) vi->pfnReleaseSourceModeSet(v, sset);
    if (NT_SUCCESS(s)) {
      // The acquired path is const, so the support flags are changed in a copy and handed back
      // through pfnUpdatePathSupportInfo.
      D3DKMDT_VIDPN_PRESENT_PATH copy = *path;
      bool changed = false;
      // For the scaling and rotation pivots a path is named by source and target together, so both
      // ids must match.
      bool samePath = args->EnumPivot.VidPnSourceId == path->VidPnSourceId &&
                      args->EnumPivot.VidPnTargetId == path->VidPnTargetId;
      if (!(args->EnumPivotType == D3DKMDT_EPT_SCALING && samePath) &&
          copy.ContentTransformation.Scaling == D3DKMDT_VPPS_UNPINNED) {
        RtlZeroMemory(&copy.ContentTransformation.ScalingSupport, sizeof copy.ContentTransformation.ScalingSupport);
        copy.ContentTransformation.ScalingSupport.Identity = 1;
        copy.ContentTransformation.ScalingSupport.Centered = 1;
        changed = true;
      }
      if (!(args->EnumPivotType == D3DKMDT_EPT_ROTATION && samePath) &&
          copy.ContentTransformation.Rotation == D3DKMDT_VPPR_UNPINNED) {
        RtlZeroMemory(&copy.ContentTransformation.RotationSupport, sizeof copy.ContentTransformation.RotationSupport);
        // Only the unrotated orientation is offered, which agrees with CheckPath refusing every
        // real turn.
        copy.ContentTransformation.RotationSupport.Identity = 1;
        copy.ContentTransformation.RotationSupport.Offset0 = 1;
        changed = true;
      }
      if (changed) s = ti->pfnUpdatePathSupportInfo(t, &copy);
    }
    if (!NT_SUCCESS(s)) {
      ti->pfnReleasePathInfo(t, path);
      return s;
    }
    const D3DKMDT_VIDPN_PRESENT_PATH* next = nullptr;
    // The current path is needed to find the next one, so it is released only after this call.
    s = ti->pfnAcquireNextPathInfo(t, path, &next);
    ti->pfnReleasePathInfo(t, path);
    path = next;
    // This status is the normal end of the walk. It is of the success class, so it has to be
    // tested by name.
    if (s == STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET) return STATUS_SUCCESS;
    if (!NT_SUCCESS(s)) {
      if (path) ti->pfnReleasePathInfo(t, path);
      return s;
    }
  }
  return STATUS_SUCCESS;
}

// Makes the functional VidPN current: checks the pinned source mode and each path, programs the
// head and resets the stored mode. Every exit after the mode set is acquired has to release it and
// any pinned mode.
NTSTATUS CommitVidPn(Adapter* a, const DXGKARG_COMMITVIDPN* args) {
  // Powering off a path changes no mode, so the head and the stored state stay as they are.
  if (args->Flags.PathPoweredOff) return STATUS_SUCCESS;
  D3DKMDT_HVIDPN v = args->hFunctionalVidPn;
  const DXGK_VIDPN_INTERFACE* vi;
  NTSTATUS s = a->kernel.DxgkCbQueryVidPnInterface(v, DXGK_VIDPN_INTERFACE_VERSION_V1, &vi);
  if (!NT_SUCCESS(s)) return s;
  D3DKMDT_HVIDPNTOPOLOGY t;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  if (!NT_SUCCESS(s = vi->pfnGetTopology(v, &t, &ti))) return s;
  SIZE_T paths = 0;
  if (!NT_SUCCESS(s = ti->pfnGetNumPaths(t, &paths))) return s;
  D3DKMDT_HVIDPNSOURCEMODESET set = nullptr;
  const DXGK_VIDPNSOURCEMODESET_INTERFACE* si = nullptr;
  const D3DKMDT_VIDPN_SOURCE_MODE* pinned = nullptr;
  if (paths) {
    if (!NT_SUCCESS(s = vi->pfnAcquireSourceModeSet(v, args->AffectedVidPnSourceId, &set, &si))) return s;
    s = si->pfnAcquirePinnedModeInfo(set, &pinned);
    if (!NT_SUCCESS(s)) {
      vi->pfnReleaseSourceModeSet(v, set);
      return s;
    }
  }
  // No path or no pinned mode means the source is switched off. With kFrameBufferActive clear,
  // PresentDisplayOnly succeeds without drawing.
  if (!paths || !pinned) {
    if (set) vi->pfnReleaseSourceModeSet(v, set);
    ScanoutOff(a);
    a->mode.flags &= ~kFrameBufferActive;
    return STATUS_SUCCESS;
  }
  const auto& g = pinned->Format.Graphics;
  s = STATUS_SUCCESS;
  // Accepts only what AddSourceModes offers, plus an uninitialized colour basis. The present path
  // writes 4-byte pixels and relies on this.
  if (pinned->Type != D3DKMDT_RMT_GRAPHICS ||
      (g.ColorBasis != D3DKMDT_CB_SCRGB && g.ColorBasis != D3DKMDT_CB_UNINITIALIZED) ||
      g.PixelValueAccessMode != D3DKMDT_PVAM_DIRECT || g.PixelFormat != D3DDDIFMT_A8R8G8B8)
    s = STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  SIZE_T fromSource = 0;
  if (NT_SUCCESS(s)) s = ti->pfnGetNumPathsFromSource(t, args->AffectedVidPnSourceId, &fromSource);
  // The status is part of the loop condition, so a failed check above skips the loop and still
  // reaches the releases below.
  for (SIZE_T i = 0; NT_SUCCESS(s) && i < fromSource; ++i) {
    UINT target = 0;
    if (!NT_SUCCESS(s = ti->pfnEnumPathTargetsFromSource(t, args->AffectedVidPnSourceId, i, &target))) break;
    const D3DKMDT_VIDPN_PRESENT_PATH* path = nullptr;
    if (!NT_SUCCESS(s = ti->pfnAcquirePathInfo(t, args->AffectedVidPnSourceId, target, &path))) break;
    s = CheckPath(path);
    if (NT_SUCCESS(s)) {
      CurrentMode& m = a->mode;
      ULONG w = g.PrimSurfSize.cx, h = g.PrimSurfSize.cy;
      m.scaling = path->ContentTransformation.Scaling;
      m.rotation = path->ContentTransformation.Rotation;
      m.srcWidth = w;
      m.srcHeight = h;
      s = ProgramHead(a, w, h, w * 4);
      // Size, pitch and frame buffer are stored only once the head has accepted the mode, so they
      // describe what is being scanned out.
      if (NT_SUCCESS(s)) {
        m.width = w;
        m.height = h;
        m.pitch = w * 4;
        m.format = D3DDDIFMT_A8R8G8B8;
        m.physical = a->vramPhysical;
        m.frameBuffer = a->vram;
        m.flags |= kFrameBufferActive | kFrameBufferInVram;
        // Forgets the black range of the previous mode, so BlackOut clears the entire new frame.
        // It must run after the size, pitch and active flag are set, since it uses all of them.
        m.zeroStart = m.zeroEnd = 0;
        BlackOut(a);
        // The screen is black now, so the next present has to draw the full source and not just
        // its changed rectangles.
        m.flags |= kFullFramePending;
      }
    }
    ti->pfnReleasePathInfo(t, path);
  }
  // Reached on success and on failure alike. The mode goes back before the set it came from.
  si->pfnReleaseModeInfo(set, pinned);
  vi->pfnReleaseSourceModeSet(v, set);
  return s;
}

NTSTATUS UpdateActiveVidPnPresentPath(Adapter* a, const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args) {
  NTSTATUS s = CheckPath(&args->VidPnPresentPathInfo);
  if (!NT_SUCCESS(s)) return s;
  // Pixels drawn under the old path settings may be in the wrong place, so the next present
  // redraws everything.
  a->mode.flags |= kFullFramePending;
  a->mode.rotation = args->VidPnPresentPathInfo.ContentTransformation.Rotation;
  return STATUS_SUCCESS;
}

// Hiding blacks the screen and makes presents return early. Showing only clears that flag and asks
// for a full frame, so the picture returns with the next present.
NTSTATUS SetVidPnSourceVisibility(Adapter* a, const DXGKARG_SETVIDPNSOURCEVISIBILITY* args) {
  if (args->Visible) {
    a->mode.flags |= kFullFramePending;
    a->mode.flags &= ~kSourceNotVisible;
  } else {
    BlackOut(a);
    a->mode.flags |= kSourceNotVisible;
  }
  return STATUS_SUCCESS;
}

NTSTATUS QueryVidPnHWCapability(Adapter*, DXGKARG_QUERYVIDPNHWCAPABILITY* args) {
  args->VidPnHWCaps = 9;  // driver rotation and driver colour conversion only
  return STATUS_SUCCESS;
}

// Reports the size of the current mode as seen by the system, with width and height exchanged for
// a quarter turn. Without a frame buffer from an earlier commit it fails.
NTSTATUS SystemDisplayEnable(Adapter* a, D3DDDI_VIDEO_PRESENT_TARGET_ID, UINT* width, UINT* height, D3DDDIFORMAT* format) {
  CurrentMode& m = a->mode;
  if (!m.frameBuffer) return STATUS_UNSUCCESSFUL;
  bool swapped = m.rotation == D3DKMDT_VPPR_ROTATE90 || m.rotation == D3DKMDT_VPPR_ROTATE270;
  *width = swapped ? m.height : m.width;
  *height = swapped ? m.width : m.height;
  *format = m.format;
  // If status bit 0 is clear, the head is programmed again with the stored mode, so that what
  // SystemDisplayWrite draws can be seen.
  if (!(ReadReg(a, kHeadStatus) & 1)) ProgramHead(a, m.width, m.height, m.pitch);
  return STATUS_SUCCESS;
}

// Converts the pointer image to 32-bit pixels in the cursor area of video memory, then tells the
// device its hot spot and size.
NTSTATUS SetPointerShape(Adapter* a, const DXGKARG_SETPOINTERSHAPE* s) {
  if (!(a->caps & kCapsCursor) || !a->regs || !a->vram) return STATUS_NOT_SUPPORTED;
  // The size limit bounds the write into the cursor area, and the hot spot must lie inside the
  // image.
  if (!s->Width || !s->Height || s->Width > a->cursorMax || s->Height > a->cursorMax || s->XHot >= s->Width ||
      s->YHot >= s->Height || !s->pPixels)
    return STATUS_INVALID_PARAMETER;
  auto* image = reinterpret_cast<ULONG*>(a->vram + a->cursorOffset);
  const auto* px = static_cast<const UCHAR*>(s->pPixels);
  if (s->Flags.Color) {
    // Rows are packed without padding in video memory, whatever the source pitch, so they are
    // copied one at a time.
    for (UINT y = 0; y < s->Height; ++y) RtlCopyMemory(image + y * s->Width, px + SIZE_T{y} * s->Pitch, s->Width * 4);
  } else if (s->Flags.Monochrome) {
    for (UINT y = 0; y < s->Height; ++y)
      for (UINT x = 0; x < s->Width; ++x) {
        UCHAR bit = static_cast<UCHAR>(0x80 >> (x % 8));
        bool andBit = px[SIZE_T{y} * s->Pitch + x / 8] & bit;
        // A monochrome shape holds two masks of Height rows each, the AND mask first. For a height
        // of 32, XOR row 0 is row 32 of the data.
        bool xorBit = px[SIZE_T{s->Height + y} * s->Pitch + x / 8] & bit;
        // AND 1 with XOR 0 is transparent and AND 0 with XOR 1 is white. The other two pairs give
        // opaque black, so a pixel that would invert the screen is drawn black.
        image[y * s->Width + x] = andBit && !xorBit ? 0u : (!andBit && xorBit) ? 0xFFFFFFFFu : 0xFF000000u;
      }
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  a->hotX = static_cast<USHORT>(s->XHot);
  a->hotY = static_cast<USHORT>(s->YHot);
  // The image must be in memory before the register writes that make the device use it.
  KeMemoryBarrier();
  // X is in the low half and Y in the high half: a hot spot of (3, 5) gives 0x00050003. The size
  // is packed the same way.
  WriteReg(a, kCursorHot, a->hotX | ULONG{a->hotY} << 16);
  WriteReg(a, kCursorSize, s->Width | s->Height << 16);
  WriteReg(a, kCursorCommit, 1);
  return STATUS_SUCCESS;
}

NTSTATUS SetPointerPosition(Adapter* a, const DXGKARG_SETPOINTERPOSITION* p) {
  // Hiding a pointer that the device cannot show is already achieved and succeeds. Only a request
  // to show one fails.
  if (!(a->caps & kCapsCursor) || !a->regs) return p->Flags.Visible ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  // The system passes the upper-left corner of the shape, and adding the hot spot gives the point
  // it marks. A negative corner wraps and comes back: -5 with a hot spot of 8 gives 3.
  WriteReg(a, kCursorX, static_cast<ULONG>(p->X) + a->hotX);
  WriteReg(a, kCursorY, static_cast<ULONG>(p->Y) + a->hotY);
  WriteReg(a, kCursorCtrl, p->Flags.Visible ? 1 : 0);
  // Commits with 2, where SetPointerShape uses 1. It comes last, after both coordinates and the
  // visibility have been written.
  WriteReg(a, kCursorCommit, 2);
  return STATUS_SUCCESS;
}

}  // namespace kvd
