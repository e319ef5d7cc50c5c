// Driver entry, the DDI table with its gates and failure markers, and the marker writers.
#include "guest/keltovd/keltovd.h"

namespace kvd {

namespace {

// Registry path of the driver's service key, filled in by DriverEntry and read by WriteMarker. An
// empty first character means there is no path, and markers are then dropped. DriverEntry never
// fills the last element, so the string stays terminated.
WCHAR g_ServiceKey[260];

Adapter* adapterOf(PVOID c) { return static_cast<Adapter*>(c); }
// Gate for the DDIs that need a running device. The null test comes first, so the flag is read
// only through a real context pointer.
bool started(PVOID c) { return c && (adapterOf(c)->flags & kStarted); }

// A failure of a wrapped DDI is kept under its own value name.
NTSTATUS marked(NTSTATUS s, const WCHAR* marker) {
  // The status goes through unchanged, so wrapping a call never alters what the display kernel
  // sees. NT_SUCCESS is false for warnings as well as errors, so both leave a marker. A call
  // turned away by the started() gate returns before it gets here and leaves none.
  if (!NT_SUCCESS(s)) WriteMarker(marker, static_cast<ULONG>(s));
  return s;
}

NTSTATUS DdiAddDevice(DEVICE_OBJECT* pdo, PVOID* context) { return AddDevice(pdo, context); }
NTSTATUS DdiStartDevice(PVOID c, DXGK_START_INFO* s, DXGKRNL_INTERFACE* k, ULONG* sources, ULONG* children) {
  NTSTATUS status = StartDevice(adapterOf(c), s, k, sources, children);
  // Written on success too, unlike the markers from marked(), so the value holds the result of the
  // latest start.
  WriteMarker(u"VdStart", static_cast<ULONG>(status));
  return status;
}
// Not gated on kStarted, so StopDevice runs whatever state the flag is in.
NTSTATUS DdiStopDevice(PVOID c) { return marked(StopDevice(adapterOf(c)), u"VdFail_StopDevice"); }
NTSTATUS DdiRemoveDevice(PVOID c) { return RemoveDevice(adapterOf(c)); }
NTSTATUS DdiDispatchIoRequest(PVOID c, ULONG, PVOID) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  // No private I/O requests are handled. The fixed status is a failure, so each request that
  // passes the gate also writes the marker.
  return marked(STATUS_NOT_IMPLEMENTED, u"VdFail_DispatchIoRequest");
}
BOOLEAN DdiInterruptRoutine(PVOID c, ULONG message) { return InterruptRoutine(adapterOf(c), message); }
void DdiDpcRoutine(PVOID c) {
  // A DPC that runs while the device is not started is dropped here, before DpcRoutine can use the
  // kernel callbacks.
  if (started(c)) DpcRoutine(adapterOf(c));
}
NTSTATUS DdiQueryChildRelations(PVOID c, DXGK_CHILD_DESCRIPTOR* d, ULONG size) {
  return marked(QueryChildRelations(adapterOf(c), d, size), u"VdFail_QueryChildRelations");
}
NTSTATUS DdiQueryChildStatus(PVOID c, DXGK_CHILD_STATUS* s, BOOLEAN nd) {
  // Ungated because QueryChildStatus reads kStarted itself and reports it as the connection state.
  return marked(QueryChildStatus(adapterOf(c), s, nd), u"VdFail_QueryChildStatus");
}
NTSTATUS DdiQueryDeviceDescriptor(PVOID c, ULONG child, DXGK_DEVICE_DESCRIPTOR* d) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(QueryDeviceDescriptor(adapterOf(c), child, d), u"VdFail_QueryDeviceDescriptor");
}
NTSTATUS DdiSetPowerState(PVOID c, ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action) {
  // A power change before start counts as done, where the other gated DDIs return
  // STATUS_UNSUCCESSFUL. Nothing has been started whose power would need changing.
  if (!started(c)) return STATUS_SUCCESS;
  return marked(SetPowerState(adapterOf(c), uid, state, action), u"VdFail_SetPowerState");
}
void DdiResetDevice(PVOID) {}
void DdiUnload() {}
NTSTATUS DdiQueryAdapterInfo(HANDLE c, const DXGKARG_QUERYADAPTERINFO* args) {
  return marked(QueryAdapterInfo(adapterOf(c), args), u"VdFail_QueryAdapterInfo");
}
NTSTATUS DdiSetPointerPosition(HANDLE c, const DXGKARG_SETPOINTERPOSITION* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(SetPointerPosition(adapterOf(c), args), u"VdFail_SetPointerPosition");
}
NTSTATUS DdiSetPointerShape(HANDLE c, const DXGKARG_SETPOINTERSHAPE* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(SetPointerShape(adapterOf(c), args), u"VdFail_SetPointerShape");
}
NTSTATUS DdiIsSupportedVidPn(HANDLE c, DXGKARG_ISSUPPORTEDVIDPN* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(IsSupportedVidPn(adapterOf(c), args), u"VdFail_IsSupportedVidPn");
}
NTSTATUS DdiRecommendFunctionalVidPn(HANDLE c, const DXGKARG_RECOMMENDFUNCTIONALVIDPN*) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  // The driver has no VidPN of its own to offer. This status is of the failure class, so the
  // marker appears even though the answer is an ordinary one.
  return marked(STATUS_GRAPHICS_NO_RECOMMENDED_FUNCTIONAL_VIDPN, u"VdFail_RecommendFunctionalVidPn");
}
NTSTATUS DdiEnumVidPnCofuncModality(HANDLE c, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(EnumVidPnCofuncModality(adapterOf(c), args), u"VdFail_EnumVidPnCofuncModality");
}
NTSTATUS DdiSetVidPnSourceVisibility(HANDLE c, const DXGKARG_SETVIDPNSOURCEVISIBILITY* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(SetVidPnSourceVisibility(adapterOf(c), args), u"VdFail_SetVidPnSourceVisibility");
}
NTSTATUS DdiCommitVidPn(HANDLE c, const DXGKARG_COMMITVIDPN* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(CommitVidPn(adapterOf(c), args), u"VdFail_CommitVidPn");
}
NTSTATUS DdiUpdateActiveVidPnPresentPath(HANDLE c, const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(UpdateActiveVidPnPresentPath(adapterOf(c), args), u"VdFail_UpdateActiveVidPnPresentPath");
}
NTSTATUS DdiRecommendMonitorModes(HANDLE c, const DXGKARG_RECOMMENDMONITORMODES* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(RecommendMonitorModes(adapterOf(c), args), u"VdFail_RecommendMonitorModes");
}
NTSTATUS DdiQueryVidPnHWCapability(HANDLE c, DXGKARG_QUERYVIDPNHWCAPABILITY* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(QueryVidPnHWCapability(adapterOf(c), args), u"VdFail_QueryVidPnHWCapability");
}
NTSTATUS DdiPresentDisplayOnly(HANDLE c, const DXGKARG_PRESENT_DISPLAYONLY* args) {
  if (!started(c)) return STATUS_UNSUCCESSFUL;
  return marked(PresentDisplayOnly(adapterOf(c), args), u"VdFail_PresentDisplayOnly");
}
NTSTATUS DdiStopDeviceAndReleasePostDisplayOwnership(PVOID c, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                                     DXGK_DISPLAY_INFORMATION* info) {
  return marked(StopDeviceAndReleasePostDisplayOwnership(adapterOf(c), target, info),
                u"VdFail_StopDeviceAndReleasePostDisplayOwnership");
}
// The flags argument is not passed on. The result is returned without a marker, since the system
// calls this while it takes over the display after a fatal error, when the registry may be out of
// reach.
NTSTATUS DdiSystemDisplayEnable(PVOID c, D3DDDI_VIDEO_PRESENT_TARGET_ID target, DXGKARG_SYSTEM_DISPLAY_ENABLE_FLAGS*,
                                UINT* w, UINT* h, D3DDDIFORMAT* f) {
  return SystemDisplayEnable(adapterOf(c), target, w, h, f);
}
void DdiSystemDisplayWrite(PVOID c, PVOID source, UINT w, UINT h, UINT stride, INT x, INT y) {
  SystemDisplayWrite(adapterOf(c), source, w, h, stride, x, y);
}

}  // namespace

// Stores one DWORD under the service key. The write is best effort: its status is ignored, so a
// failed marker never changes the caller's result.
void WriteMarker(const WCHAR* name, ULONG value) {
  // RtlWriteRegistryValue may only be called at PASSIVE_LEVEL, so a marker raised at a higher IRQL
  // is skipped rather than deferred.
  if (!g_ServiceKey[0] || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, g_ServiceKey, name, REG_DWORD, &value, sizeof value);
}

// Takes a narrow name, widens it and puts "Vd" in front, so "Abc" becomes the value VdAbc. The
// value is read as an NTSTATUS unless force is set.
void WriteMapMarker(const char* name, ULONG value, bool force) {
  // Success values have the top bit clear and are skipped: 0 is dropped, 0xC000009A is negative as
  // an NTSTATUS and is written. With force set, any value is written, so plain numbers can be
  // recorded too.
  if (!force && static_cast<NTSTATUS>(value) >= 0) return;
  WCHAR full[64];
  ULONG n = 0;
  full[n++] = u'V';
  full[n++] = u'd';
  // Two prefix characters, at most 60 from the name and the terminator make 63, which fits the 64
  // elements. A longer name is cut.
  for (ULONG i = 0; name[i] && i < 60; ++i) full[n++] = static_cast<WCHAR>(name[i]);
  full[n] = 0;
  WriteMarker(full, value);
}

}  // namespace kvd

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath) {
  using namespace kvd;
  // The path must be in place before the first WriteMarker call below, or that marker would be
  // lost.
  RtlZeroMemory(g_ServiceKey, sizeof g_ServiceKey);
  if (registryPath && registryPath->Buffer) {
    // Length counts bytes and a UNICODE_STRING need not end in a zero. A Length of 120 gives 60
    // characters, and the zeroed buffer supplies the terminator.
    ULONG n = registryPath->Length / sizeof(WCHAR);
    // Leaves the last of the 260 elements zero. A longer path is cut.
    if (n > 259) n = 259;
    RtlCopyMemory(g_ServiceKey, registryPath->Buffer, n * sizeof(WCHAR));
  }
  KMDDOD_INITIALIZATION_DATA d;
  // Clears the whole table, so a callback not assigned below stays null instead of holding stack
  // contents.
  RtlZeroMemory(&d, sizeof d);
  d.Version = 0x11008;
  d.DxgkDdiAddDevice = DdiAddDevice;
  d.DxgkDdiStartDevice = DdiStartDevice;
  d.DxgkDdiStopDevice = DdiStopDevice;
  d.DxgkDdiRemoveDevice = DdiRemoveDevice;
  d.DxgkDdiDispatchIoRequest = DdiDispatchIoRequest;
  d.DxgkDdiInterruptRoutine = DdiInterruptRoutine;
  d.DxgkDdiDpcRoutine = DdiDpcRoutine;
  d.DxgkDdiQueryChildRelations = DdiQueryChildRelations;
  d.DxgkDdiQueryChildStatus = DdiQueryChildStatus;
  d.DxgkDdiQueryDeviceDescriptor = DdiQueryDeviceDescriptor;
  d.DxgkDdiSetPowerState = DdiSetPowerState;
  d.DxgkDdiResetDevice = DdiResetDevice;
  d.DxgkDdiUnload = DdiUnload;
  d.DxgkDdiQueryAdapterInfo = DdiQueryAdapterInfo;
  d.DxgkDdiSetPointerPosition = DdiSetPointerPosition;
  d.DxgkDdiSetPointerShape = DdiSetPointerShape;
  d.DxgkDdiIsSupportedVidPn = DdiIsSupportedVidPn;
  d.DxgkDdiRecommendFunctionalVidPn = DdiRecommendFunctionalVidPn;
  d.DxgkDdiEnumVidPnCofuncModality = DdiEnumVidPnCofuncModality;
  d.DxgkDdiSetVidPnSourceVisibility = DdiSetVidPnSourceVisibility;
  d.DxgkDdiCommitVidPn = DdiCommitVidPn;
  d.DxgkDdiUpdateActiveVidPnPresentPath = DdiUpdateActiveVidPnPresentPath;
  d.DxgkDdiRecommendMonitorModes = DdiRecommendMonitorModes;
  d.DxgkDdiQueryVidPnHWCapability = DdiQueryVidPnHWCapability;
  d.DxgkDdiPresentDisplayOnly = DdiPresentDisplayOnly;
  d.DxgkDdiStopDeviceAndReleasePostDisplayOwnership = DdiStopDeviceAndReleasePostDisplayOwnership;
  d.DxgkDdiSystemDisplayEnable = DdiSystemDisplayEnable;
  d.DxgkDdiSystemDisplayWrite = DdiSystemDisplayWrite;
  // Written before the port driver is called, so this value without a VdEntryStatus from the same
  // load means that the call below did not return.
  WriteMarker(u"VdEntryReached", 1);
  NTSTATUS s = DxgkInitializeDisplayOnlyDriver(driver, registryPath, &d);
  WriteMarker(u"VdEntryStatus", static_cast<ULONG>(s));
  WriteMarker(u"VdDdiVersion", d.Version);
  return s;
}
