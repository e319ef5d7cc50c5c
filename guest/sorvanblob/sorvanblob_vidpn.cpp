// VidPN negotiation: one source and one target, every mode from the adapter's mode list, and a
// commit that ends in a mode set on the adapter.
#include "guest/sorvanblob/sorvanblob.h"

namespace {

using ULL = unsigned long long;

ULL h(const void* p) { return static_cast<ULL>(reinterpret_cast<ULONG_PTR>(p)); }

void fillSignal(D3DKMDT_VIDEO_SIGNAL_INFO* v, ULONG w, ULONG hgt) {
  v->VideoStandard = D3DKMDT_VSS_OTHER;
  v->TotalSize = v->ActiveSize = {w, hgt};
  v->VSyncFreq = v->HSyncFreq = {D3DKMDT_FREQUENCY_NOTSPECIFIED, D3DKMDT_FREQUENCY_NOTSPECIFIED};
  v->PixelRate = D3DKMDT_FREQUENCY_NOTSPECIFIED;
  v->ScanLineOrdering = D3DDDI_VSSLO_PROGRESSIVE;
}

bool preferred(const VIDEO_MODE_INFORMATION* m) { return m->VisScreenWidth == 1024 && m->VisScreenHeight == 768; }

}  // namespace

NTSTATUS SorvanDod::IsSupportedVidPn(DXGKARG_ISSUPPORTEDVIDPN* args) {
  if (!args->hDesiredVidPn) {
    args->IsVidPnSupported = TRUE;
    return STATUS_SUCCESS;
  }
  args->IsVidPnSupported = FALSE;
  const DXGK_VIDPN_INTERFACE* vi;
  NTSTATUS s = m_DxgkInterface.DxgkCbQueryVidPnInterface(args->hDesiredVidPn, DXGK_VIDPN_INTERFACE_VERSION_V1, &vi);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "DxgkCbQueryVidPnInterface failed with Status = 0x%X, hDesiredVidPn = %llu\n", s, h(args->hDesiredVidPn));
    return s;
  }
  D3DKMDT_HVIDPNTOPOLOGY t;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  s = vi->pfnGetTopology(args->hDesiredVidPn, &t, &ti);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "pfnGetTopology failed with Status = 0x%X, hDesiredVidPn = %llu\n", s, h(args->hDesiredVidPn));
    return s;
  }
  SIZE_T n = 0;
  s = ti->pfnGetNumPathsFromSource(t, 0, &n);
  if (s == STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY || (NT_SUCCESS(s) && n < 2)) {
    args->IsVidPnSupported = TRUE;
    return STATUS_SUCCESS;
  }
  if (NT_SUCCESS(s)) return STATUS_SUCCESS;
  SBTRACE(2, "pfnGetNumPathsFromSource failed with Status = 0x%X hVidPnTopology = %llu, SourceId = %llu", s, h(t), 0ull);
  return s;
}

NTSTATUS SorvanDod::RecommendFunctionalVidPn(const DXGKARG_RECOMMENDFUNCTIONALVIDPN*) {
  return STATUS_GRAPHICS_NO_RECOMMENDED_FUNCTIONAL_VIDPN;
}

NTSTATUS SorvanDod::RecommendMonitorModes(const DXGKARG_RECOMMENDMONITORMODES* args) {
  return AddSingleMonitorMode(args);
}

NTSTATUS SorvanDod::AddSingleMonitorMode(const DXGKARG_RECOMMENDMONITORMODES* args) {
  const DXGK_MONITORSOURCEMODESET_INTERFACE* mi = args->pMonitorSourceModeSetInterface;
  D3DKMDT_HMONITORSOURCEMODESET set = args->hMonitorSourceModeSet;
  SorvanAdapter* a = m_pAdapter;
  if (!a || !a->ModeCount()) return STATUS_SUCCESS;
  auto make = [&](const VIDEO_MODE_INFORMATION* e, bool pref, D3DKMDT_MONITOR_SOURCE_MODE** out) {
    NTSTATUS s = mi->pfnCreateNewModeInfo(set, out);
    if (!NT_SUCCESS(s)) {
      SBTRACE(2, "pfnCreateNewModeInfo failed with Status = 0x%X, hMonitorSourceModeSet = 0x%llu\n", s, h(set));
      return s;
    }
    D3DKMDT_MONITOR_SOURCE_MODE* m = *out;
    fillSignal(&m->VideoSignalInfo, e->VisScreenWidth, e->VisScreenHeight);
    m->ColorBasis = D3DKMDT_CB_SRGB;
    m->ColorCoeffDynamicRanges = {8, 8, 8, 8};
    m->Origin = D3DKMDT_MCO_DRIVER;
    m->Preference = pref ? D3DKMDT_MP_PREFERRED : D3DKMDT_MP_NOTPREFERRED;
    return STATUS_SUCCESS;
  };
  const VIDEO_MODE_INFORMATION* current = a->Mode(a->CurrentModeIndex());
  D3DKMDT_MONITOR_SOURCE_MODE* m = nullptr;
  NTSTATUS s = make(current, true, &m);
  if (!NT_SUCCESS(s)) return s;
  s = mi->pfnAddMode(set, m);
  if (!NT_SUCCESS(s)) {
    mi->pfnReleaseModeInfo(set, m);
    if (s != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) {
      SBTRACE(2, "pfnAddMode failed with Status = 0x%X, hMonitorSourceModeSet = 0x%llu, pMonitorSourceMode = 0x%p\n", s,
              h(set), m);
      return s;
    }
    s = STATUS_SUCCESS;
  }
  for (ULONG i = 0; i < a->ModeCount(); ++i) {
    const VIDEO_MODE_INFORMATION* e = a->Mode(i);
    SBTRACE(4, "%s: add pref mode, dimensions %ux%u, taken from DxgkCbAcquirePostDisplayOwnership at StartDevice\n",
            "SorvanDod::AddSingleMonitorMode", e->VisScreenWidth, e->VisScreenHeight);
    m = nullptr;
    NTSTATUS made = make(e, preferred(e), &m);
    if (!NT_SUCCESS(made)) continue;
    NTSTATUS added = mi->pfnAddMode(set, m);
    if (!NT_SUCCESS(added)) {
      if (added != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET)
        SBTRACE(2, "pfnAddMode failed with Status = 0x%X, hMonitorSourceModeSet = 0x%llu, pMonitorSourceMode = 0x%p\n",
                added, h(set), m);
      mi->pfnReleaseModeInfo(set, m);
    }
  }
  return s;
}

NTSTATUS SorvanDod::AddSingleSourceMode(const DXGK_VIDPNSOURCEMODESET_INTERFACE* i, D3DKMDT_HVIDPNSOURCEMODESET set,
                                        D3DDDI_VIDEO_PRESENT_SOURCE_ID) {
  SorvanAdapter* a = m_pAdapter;
  for (ULONG n = 0; a && n < a->ModeCount(); ++n) {
    const VIDEO_MODE_INFORMATION* e = a->Mode(n);
    D3DKMDT_VIDPN_SOURCE_MODE* m = nullptr;
    NTSTATUS s = i->pfnCreateNewModeInfo(set, &m);
    if (!NT_SUCCESS(s)) {
      SBTRACE(2, "pfnCreateNewModeInfo failed with Status = 0x%X, hVidPnSourceModeSet = %llu", s, h(set));
      return s;
    }
    m->Type = D3DKMDT_RMT_GRAPHICS;
    auto& g = m->Format.Graphics;
    g.PrimSurfSize = g.VisibleRegionSize = {e->VisScreenWidth, e->VisScreenHeight};
    g.Stride = e->ScreenStride;
    g.PixelFormat = D3DDDIFMT_A8R8G8B8;
    g.ColorBasis = D3DKMDT_CB_SCRGB;
    g.PixelValueAccessMode = D3DKMDT_PVAM_DIRECT;
    s = i->pfnAddMode(set, m);
    if (!NT_SUCCESS(s)) {
      i->pfnReleaseModeInfo(set, m);
      if (s == STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) continue;
      SBTRACE(2, "pfnAddMode failed with Status = 0x%X, hVidPnSourceModeSet = %llu, pVidPnSourceModeInfo = %p", s,
              h(set), m);
      return s;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::AddSingleTargetMode(const DXGK_VIDPNTARGETMODESET_INTERFACE* i, D3DKMDT_HVIDPNTARGETMODESET set,
                                        const D3DKMDT_VIDPN_SOURCE_MODE*, D3DDDI_VIDEO_PRESENT_SOURCE_ID) {
  SorvanAdapter* a = m_pAdapter;
  for (ULONG n = 0; a && n < a->ModeCount(); ++n) {
    const VIDEO_MODE_INFORMATION* e = a->Mode(n);
    D3DKMDT_VIDPN_TARGET_MODE* m = nullptr;
    NTSTATUS s = i->pfnCreateNewModeInfo(set, &m);
    if (!NT_SUCCESS(s)) {
      SBTRACE(2, "pfnCreateNewModeInfo failed with Status = 0x%X, hVidPnTargetModeSet = %llu", s, h(set));
      return s;
    }
    fillSignal(&m->VideoSignalInfo, e->VisScreenWidth, e->VisScreenHeight);
    m->Preference = preferred(e) ? D3DKMDT_MP_PREFERRED : D3DKMDT_MP_NOTPREFERRED;
    s = i->pfnAddMode(set, m);
    if (!NT_SUCCESS(s)) {
      if (s != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET)
        SBTRACE(2, "pfnAddMode failed with Status = 0x%X, hVidPnTargetModeSet = 0x%llu, pVidPnTargetModeInfo = %p\n", s,
                h(set), m);
      i->pfnReleaseModeInfo(set, m);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::EnumVidPnCofuncModality(const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args) {
  D3DKMDT_HVIDPN v = args->hConstrainingVidPn;
  const DXGK_VIDPN_INTERFACE* vi;
  NTSTATUS s = m_DxgkInterface.DxgkCbQueryVidPnInterface(v, DXGK_VIDPN_INTERFACE_VERSION_V1, &vi);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "DxgkCbQueryVidPnInterface failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, h(v));
    return s;
  }
  D3DKMDT_HVIDPNTOPOLOGY t;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  s = vi->pfnGetTopology(v, &t, &ti);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "pfnGetTopology failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, h(v));
    return s;
  }
  const D3DKMDT_VIDPN_PRESENT_PATH* path = nullptr;
  s = ti->pfnAcquireFirstPathInfo(t, &path);
  if (s == STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET) return STATUS_SUCCESS;
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "pfnAcquireFirstPathInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", s, h(t));
    return s;
  }
  while (path) {
    D3DKMDT_HVIDPNSOURCEMODESET sset = nullptr;
    const DXGK_VIDPNSOURCEMODESET_INTERFACE* si = nullptr;
    const D3DKMDT_VIDPN_SOURCE_MODE* spinned = nullptr;
    UINT source = path->VidPnSourceId, target = path->VidPnTargetId;
    s = vi->pfnAcquireSourceModeSet(v, source, &sset, &si);
    if (!NT_SUCCESS(s)) {
      SBTRACE(2, "pfnAcquireSourceModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, SourceId = 0x%llu\n", s,
              h(v), ULL{source});
      sset = nullptr;
    } else {
      s = si->pfnAcquirePinnedModeInfo(sset, &spinned);
      if (!NT_SUCCESS(s))
        SBTRACE(2, "pfnAcquirePinnedModeInfo failed with Status = 0x%X, hVidPnSourceModeSet = 0x%llu\n", s, h(sset));
      else
        s = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(s) && !(args->EnumPivotType == D3DKMDT_EPT_VIDPNSOURCE && args->EnumPivot.VidPnSourceId == source) &&
        !spinned) {
      vi->pfnReleaseSourceModeSet(v, sset);
      sset = nullptr;
      D3DKMDT_HVIDPNSOURCEMODESET fresh;
      const DXGK_VIDPNSOURCEMODESET_INTERFACE* fi;
      s = vi->pfnCreateNewSourceModeSet(v, source, &fresh, &fi);
      if (!NT_SUCCESS(s)) {
        SBTRACE(2, "pfnCreateNewSourceModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, SourceId = 0x%llu\n",
                s, h(v), ULL{source});
      } else {
        s = AddSingleSourceMode(fi, fresh, source);
        if (!NT_SUCCESS(s)) {
          SBTRACE(2, "AddSingleSourceMode failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, h(v));
          vi->pfnReleaseSourceModeSet(v, fresh);
        } else {
          s = vi->pfnAssignSourceModeSet(v, source, fresh);
          if (!NT_SUCCESS(s)) {
            SBTRACE(2, "pfnAssignSourceModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, SourceId = "
                       "0x%llu, hVidPnSourceModeSet = 0x%llu\n",
                    s, h(v), ULL{source}, h(fresh));
            vi->pfnReleaseSourceModeSet(v, fresh);
          }
        }
      }
    }
    if (NT_SUCCESS(s) && !(args->EnumPivotType == D3DKMDT_EPT_VIDPNTARGET && args->EnumPivot.VidPnTargetId == target)) {
      D3DKMDT_HVIDPNTARGETMODESET tset;
      const DXGK_VIDPNTARGETMODESET_INTERFACE* tsi;
      const D3DKMDT_VIDPN_TARGET_MODE* tpinned = nullptr;
      s = vi->pfnAcquireTargetModeSet(v, target, &tset, &tsi);
      if (!NT_SUCCESS(s)) {
        SBTRACE(2, "pfnAcquireTargetModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, TargetId = 0x%llu\n",
                s, h(v), ULL{target});
      } else {
        s = tsi->pfnAcquirePinnedModeInfo(tset, &tpinned);
        if (!NT_SUCCESS(s)) {
          SBTRACE(2, "pfnAcquirePinnedModeInfo failed with Status = 0x%X, hVidPnTargetModeSet = 0x%llu\n", s, h(tset));
          vi->pfnReleaseTargetModeSet(v, tset);
        } else if (!tpinned) {
          vi->pfnReleaseTargetModeSet(v, tset);
          D3DKMDT_HVIDPNTARGETMODESET fresh;
          const DXGK_VIDPNTARGETMODESET_INTERFACE* fi;
          s = vi->pfnCreateNewTargetModeSet(v, target, &fresh, &fi);
          if (!NT_SUCCESS(s)) {
            SBTRACE(2, "pfnCreateNewTargetModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, TargetId = "
                       "0x%llu\n",
                    s, h(v), ULL{target});
          } else {
            s = AddSingleTargetMode(fi, fresh, spinned, source);
            if (!NT_SUCCESS(s)) {
              SBTRACE(2, "AddSingleTargetMode failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, h(v));
              vi->pfnReleaseTargetModeSet(v, fresh);
            } else {
              s = vi->pfnAssignTargetModeSet(v, target, fresh);
              if (!NT_SUCCESS(s)) {
                SBTRACE(2, "pfnAssignTargetModeSet failed with Status = 0x%X, hConstrainingVidPn = 0x%llu, TargetId = "
                           "0x%llu, hVidPnTargetModeSet = 0x%llu\n",
                        s, h(v), ULL{target}, h(fresh));
                vi->pfnReleaseTargetModeSet(v, fresh);
              }
            }
          }
        } else {
          NTSTATUS r = tsi->pfnReleaseModeInfo(tset, tpinned);
          if (!NT_SUCCESS(r))
            SBTRACE(2, "pfnReleaseModeInfo failed with Status = 0x%X, hVidPnTargetModeSet = 0x%llu\n", r, h(tset));
          r = vi->pfnReleaseTargetModeSet(v, tset);
          if (!NT_SUCCESS(r))
            SBTRACE(2, "pfnReleaseTargetModeSet failed with Status = 0x%X, hVidPnTargetModeSet = 0x%llu\n", r, h(tset));
        }
      }
    }
    if (spinned) {
      NTSTATUS r = si->pfnReleaseModeInfo(sset, spinned);
      if (!NT_SUCCESS(r))
        SBTRACE(2, "pfnReleaseModeInfo failed with Status = 0x%X, hVidPnSourceModeSet = 0x%llu\n", r, h(sset));
    }
    if (sset) {
      NTSTATUS r = vi->pfnReleaseSourceModeSet(v, sset);
      if (!NT_SUCCESS(r))
        SBTRACE(2, "pfnReleaseSourceModeSet failed with Status = 0x%X, hVidPnSourceModeSet = 0x%llu\n", r, h(sset));
    }
    if (NT_SUCCESS(s)) {
      D3DKMDT_VIDPN_PRESENT_PATH copy = *path;
      bool changed = false;
      bool samePath = args->EnumPivot.VidPnSourceId == source && args->EnumPivot.VidPnTargetId == target;
      if (!(args->EnumPivotType == D3DKMDT_EPT_SCALING && samePath) &&
          copy.ContentTransformation.Scaling == D3DKMDT_VPPS_UNPINNED) {
        RtlZeroMemory(&copy.ContentTransformation.ScalingSupport, sizeof copy.ContentTransformation.ScalingSupport);
        copy.ContentTransformation.ScalingSupport.Identity = 1;
        copy.ContentTransformation.ScalingSupport.Centered = 1;
        changed = true;
      }
      // The rotation step is skipped when the pivot is not rotation on this path's pair.
      if (!(args->EnumPivotType != D3DKMDT_EPT_ROTATION && samePath) &&
          copy.ContentTransformation.Rotation == D3DKMDT_VPPR_UNPINNED) {
        copy.ContentTransformation.RotationSupport.Identity = 1;
        copy.ContentTransformation.RotationSupport.Rotate90 = 1;
        copy.ContentTransformation.RotationSupport.Rotate180 = 0;
        copy.ContentTransformation.RotationSupport.Rotate270 = 0;
        changed = true;
      }
      if (changed) {
        s = ti->pfnUpdatePathSupportInfo(t, &copy);
        if (!NT_SUCCESS(s))
          SBTRACE(2, "pfnUpdatePathSupportInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", s, h(t));
      }
    }
    if (!NT_SUCCESS(s)) {
      ti->pfnReleasePathInfo(t, path);
      return s;
    }
    const D3DKMDT_VIDPN_PRESENT_PATH* next = nullptr;
    s = ti->pfnAcquireNextPathInfo(t, path, &next);
    NTSTATUS r = ti->pfnReleasePathInfo(t, path);
    if (!NT_SUCCESS(r)) SBTRACE(2, "pfnReleasePathInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", r, h(t));
    path = next;
    if (s == STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET) return STATUS_SUCCESS;
    if (!NT_SUCCESS(s)) {
      SBTRACE(2, "pfnAcquireNextPathInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", s, h(t));
      if (path) ti->pfnReleasePathInfo(t, path);
      return s;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::IsVidPnSourceModeFieldsValid(const D3DKMDT_VIDPN_SOURCE_MODE* m) const {
  const auto& g = m->Format.Graphics;
  if (m->Type != D3DKMDT_RMT_GRAPHICS) {
    SBTRACE(2, "pSourceMode is a non-graphics mode (0x%I64x)", ULL{static_cast<ULONG>(m->Type)});
  } else if (g.ColorBasis != D3DKMDT_CB_SCRGB) {
    SBTRACE(2, "pSourceMode has a non-linear RGB color basis (0x%I64x)", ULL{static_cast<ULONG>(g.ColorBasis)});
  } else if (g.PixelValueAccessMode != D3DKMDT_PVAM_DIRECT) {
    SBTRACE(2, "pSourceMode has a palettized access mode (0x%I64x)", ULL{static_cast<ULONG>(g.PixelValueAccessMode)});
  } else if (g.PixelFormat != D3DDDIFMT_A8R8G8B8) {
    SBTRACE(2, "pSourceMode has an unknown pixel format (0x%I64x)", ULL{static_cast<ULONG>(g.PixelFormat)});
  } else {
    return STATUS_SUCCESS;
  }
  return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
}

NTSTATUS SorvanDod::IsVidPnPathFieldsValid(const D3DKMDT_VIDPN_PRESENT_PATH* p) const {
  if (p->VidPnSourceId != 0) {
    SBTRACE(2, "VidPnSourceId is 0x%I64x is too high (MAX_VIEWS is 0x%I64x)", ULL{p->VidPnSourceId}, 1ull);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE;
  }
  if (p->VidPnTargetId != 0) {
    SBTRACE(2, "VidPnTargetId is 0x%I64x is too high (MAX_CHILDREN is 0x%I64x)", ULL{p->VidPnTargetId}, 1ull);
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_TARGET;
  }
  if (p->GammaRamp.Type != D3DDDI_GAMMARAMP_DEFAULT) {
    SBTRACE(2, "pPath contains a gamma ramp (0x%I64x)", ULL{static_cast<ULONG>(p->GammaRamp.Type)});
    return STATUS_GRAPHICS_GAMMA_RAMP_NOT_SUPPORTED;
  }
  auto sc = p->ContentTransformation.Scaling;
  if (sc != D3DKMDT_VPPS_UNINITIALIZED && sc != D3DKMDT_VPPS_IDENTITY && sc != D3DKMDT_VPPS_CENTERED &&
      sc != D3DKMDT_VPPS_NOTSPECIFIED) {
    SBTRACE(2, "pPath contains a non-identity scaling (0x%I64x)", ULL{static_cast<ULONG>(sc)});
    return STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED;
  }
  auto ro = p->ContentTransformation.Rotation;
  if (ro != D3DKMDT_VPPR_UNINITIALIZED && ro != D3DKMDT_VPPR_IDENTITY && ro != D3DKMDT_VPPR_ROTATE90 &&
      ro != D3DKMDT_VPPR_NOTSPECIFIED) {
    SBTRACE(2, "pPath contains a not-supported rotation (0x%I64x)", ULL{static_cast<ULONG>(ro)});
    return STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED;
  }
  if (p->VidPnTargetColorBasis != D3DKMDT_CB_UNINITIALIZED && p->VidPnTargetColorBasis != D3DKMDT_CB_SCRGB) {
    SBTRACE(2, "pPath has a non-linear RGB color basis (0x%I64x)", ULL{static_cast<ULONG>(p->VidPnTargetColorBasis)});
    return STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE;
  }
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::SetSourceModeAndPath(const D3DKMDT_VIDPN_SOURCE_MODE* mode, const D3DKMDT_VIDPN_PRESENT_PATH* path) {
  if (path->VidPnSourceId != 0) RtlAssert("VidPnSourceId == 0", __FILE__, __LINE__, nullptr);
  const auto& g = mode->Format.Graphics;
  SBTRACE(1, "---> %s (%dx%d)\n", "SorvanDod::SetSourceModeAndPath", g.VisibleRegionSize.cx, g.VisibleRegionSize.cy);
  SorvanAdapter* a = m_pAdapter;
  const VIDEO_MODE_INFORMATION* entry = nullptr;
  for (ULONG i = 0; a && i < a->ModeCount(); ++i) {
    const VIDEO_MODE_INFORMATION* e = a->Mode(i);
    if (e->VisScreenWidth == g.PrimSurfSize.cx && e->VisScreenHeight == g.PrimSurfSize.cy) {
      entry = e;
      break;
    }
  }
  // A size without a frame buffer behind it is not recorded: presents would copy it into the
  // smaller buffer of the previous mode.
  if (!entry) return STATUS_SUCCESS;
  SorvanCurrentMode& m = m_CurrentMode;
  m.Scaling = path->ContentTransformation.Scaling;
  m.Rotation = path->ContentTransformation.Rotation;
  m.SrcModeWidth = g.VisibleRegionSize.cx;
  m.SrcModeHeight = g.VisibleRegionSize.cy;
  if (m.SrcModeWidth > entry->VisScreenWidth) m.SrcModeWidth = entry->VisScreenWidth;
  if (m.SrcModeHeight > entry->VisScreenHeight) m.SrcModeHeight = entry->VisScreenHeight;
  m.DispInfo.Width = g.PrimSurfSize.cx;
  m.DispInfo.Height = g.PrimSurfSize.cy;
  m.DispInfo.Pitch = m.DispInfo.Width * BitsPerPixel(m.DispInfo.ColorFormat) / 8;
  m.Flags |= SORVANBLOB_FULLSCREEN_PENDING;
  NTSTATUS s = a->SetCurrentMode(entry->ModeIndex, &m);
  if (!NT_SUCCESS(s)) return s;
  a->SetCurrentModeIndex(static_cast<USHORT>(entry->ModeIndex));
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::CommitVidPn(const DXGKARG_COMMITVIDPN* args) {
  if (args->AffectedVidPnSourceId != 0) RtlAssert("AffectedVidPnSourceId == 0", __FILE__, __LINE__, nullptr);
  if (args->Flags.PathPoweredOff) return STATUS_SUCCESS;
  D3DKMDT_HVIDPN v = args->hFunctionalVidPn;
  const DXGK_VIDPN_INTERFACE* vi;
  NTSTATUS s = m_DxgkInterface.DxgkCbQueryVidPnInterface(v, DXGK_VIDPN_INTERFACE_VERSION_V1, &vi);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "DxgkCbQueryVidPnInterface failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, h(v));
    return s;
  }
  D3DKMDT_HVIDPNTOPOLOGY t;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  s = vi->pfnGetTopology(v, &t, &ti);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "pfnGetTopology failed with Status = 0x%X, hFunctionalVidPn = 0x%llu\n", s, h(v));
    return s;
  }
  SIZE_T paths = 0;
  s = ti->pfnGetNumPaths(t, &paths);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "pfnGetNumPaths failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", s, h(t));
    return s;
  }
  if (paths == 0) return STATUS_SUCCESS;
  D3DKMDT_HVIDPNSOURCEMODESET set;
  const DXGK_VIDPNSOURCEMODESET_INTERFACE* si;
  s = vi->pfnAcquireSourceModeSet(v, 0, &set, &si);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "pfnAcquireSourceModeSet failed with Status = 0x%X, hFunctionalVidPn = 0x%llu, SourceId = 0x%llu\n", s,
            h(v), 0ull);
    return s;
  }
  const D3DKMDT_VIDPN_SOURCE_MODE* pinned = nullptr;
  s = si->pfnAcquirePinnedModeInfo(set, &pinned);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "pfnAcquirePinnedModeInfo failed with Status = 0x%X, hVidPnSourceModeSet = 0x%llu\n", s, h(set));
    vi->pfnReleaseSourceModeSet(v, set);
    return s;
  }
  if (!pinned) {
    vi->pfnReleaseSourceModeSet(v, set);
    return STATUS_SUCCESS;
  }
  s = IsVidPnSourceModeFieldsValid(pinned);
  SIZE_T fromSource = 0;
  if (NT_SUCCESS(s)) {
    s = ti->pfnGetNumPathsFromSource(t, 0, &fromSource);
    if (!NT_SUCCESS(s))
      SBTRACE(2, "pfnGetNumPathsFromSource failed with Status = 0x%X, hVidPnTopology = 0x%llu\n", s, h(t));
  }
  for (SIZE_T i = 0; NT_SUCCESS(s) && i < fromSource; ++i) {
    UINT target = 0;
    s = ti->pfnEnumPathTargetsFromSource(t, 0, i, &target);
    if (!NT_SUCCESS(s)) {
      SBTRACE(2, "pfnEnumPathTargetsFromSource failed with Status = 0x%X, hVidPnTopology = 0x%llu, SourceId = 0x%llu, "
                 "PathIndex = 0x%llu\n",
              s, h(t), 0ull, ULL{i});
      break;
    }
    const D3DKMDT_VIDPN_PRESENT_PATH* path = nullptr;
    s = ti->pfnAcquirePathInfo(t, 0, target, &path);
    if (!NT_SUCCESS(s)) {
      SBTRACE(2, "pfnAcquirePathInfo failed with Status = 0x%X, hVidPnTopology = 0x%llu, SourceId = 0x%llu, TargetId = "
                 "0x%llu\n",
              s, h(t), 0ull, ULL{target});
      break;
    }
    s = IsVidPnPathFieldsValid(path);
    if (NT_SUCCESS(s)) s = SetSourceModeAndPath(pinned, path);
    NTSTATUS r = ti->pfnReleasePathInfo(t, path);
    if (!NT_SUCCESS(r)) {
      SBTRACE(2, "pfnReleasePathInfo failed with Status = 0x%X, hVidPnTopoogy = 0x%llu, pVidPnPresentPath = %p\n", r, h(t),
              path);
      if (NT_SUCCESS(s)) s = r;
    }
  }
  si->pfnReleaseModeInfo(set, pinned);
  vi->pfnReleaseSourceModeSet(v, set);
  return s;
}

NTSTATUS SorvanDod::UpdateActiveVidPnPresentPath(const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args) {
  if (args->VidPnPresentPathInfo.VidPnSourceId != 0) RtlAssert("VidPnSourceId == 0", __FILE__, __LINE__, nullptr);
  NTSTATUS s = IsVidPnPathFieldsValid(&args->VidPnPresentPathInfo);
  if (!NT_SUCCESS(s)) return s;
  m_CurrentMode.Flags |= SORVANBLOB_FULLSCREEN_PENDING;
  m_CurrentMode.Rotation = args->VidPnPresentPathInfo.ContentTransformation.Rotation;
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::QueryVidPnHWCapability(DXGKARG_QUERYVIDPNHWCAPABILITY* args) {
  if (args->SourceId != 0 || args->TargetId != 0) RtlAssert("SourceId == 0 && TargetId == 0", __FILE__, __LINE__, nullptr);
  args->VidPnHWCaps = 9;  // driver rotation and driver colour conversion
  return STATUS_SUCCESS;
}
