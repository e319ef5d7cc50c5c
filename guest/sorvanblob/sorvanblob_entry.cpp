// Driver entry, the display-only DDI table and the thin entry functions that guard each DDI.
#include "guest/sorvanblob/sorvanblob.h"

namespace {

// Every entry function asserts its device context and traces its own name on entry.
SorvanDod* dodOf(PVOID c, const char* ddi) {
  if (!c) RtlAssert("MiniportDeviceContext != NULL", __FILE__, __LINE__, nullptr);
  SBTRACE(5, "---> %s\n", ddi);
  // The cast is unchecked: the context has to be the very pointer that SorvanDodAddDevice stored
  // through its out parameter.
  return static_cast<SorvanDod*>(c);
}

// Called first by entries that must run below DISPATCH_LEVEL, where paged code and data may be
// touched. The interrupt and DPC entries leave it out because they run at or above that level, so
// the assertion would fire on each call.
void paged() {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) RtlAssert("KeGetCurrentIrql() < DISPATCH_LEVEL", __FILE__, __LINE__, nullptr);
}

// A DDI the display kernel calls only after a successful start: a call before it is a broken
// contract, asserted and not forwarded.
bool requireStarted(SorvanDod* d, const char* ddi) {
  // The DDI name goes to the assertion as its message, and each caller turns the false result into
  // STATUS_UNSUCCESSFUL without touching the device object further.
  if (d->IsStarted()) return true;
  RtlAssert("pSorvanDod->IsDriverActive()", __FILE__, __LINE__, ddi);
  return false;
}

// Creates the per-device object and hands it out as the context that comes back as the first
// argument of the other device DDIs. The display kernel holds it until SorvanDodRemoveDevice
// deletes it.
NTSTATUS SorvanDodAddDevice(DEVICE_OBJECT* pdo, PVOID* context) {
  paged();
  SBTRACE(5, "---> %s\n", "SorvanDodAddDevice");
  // Both pointers are tested before anything is written, since the store that follows would fault
  // on a null context pointer.
  if (!pdo || !context) {
    SBTRACE(2, "One of pPhysicalDeviceObject (%p), ppDeviceContext (%p) is NULL", pdo, context);
    return STATUS_INVALID_PARAMETER;
  }
  *context = nullptr;
  // The out pointer is already null here, so a failed allocation leaves the caller without a stale
  // context.
  auto* dod = new SorvanDod(pdo);
  if (!dod) {
    SBTRACE(2, "pSorvanDod failed to be allocated");
    return STATUS_NO_MEMORY;
  }
  *context = dod;
  SBTRACE(1, "<--- %s ppDeviceContext = %p\n", "SorvanDodAddDevice", dod);
  return STATUS_SUCCESS;
}

// There is no started check, because this call is what brings the started state about; the guarded
// DDIs below depend on its success.
NTSTATUS SorvanDodStartDevice(PVOID c, DXGK_START_INFO* start, DXGKRNL_INTERFACE* kernel, ULONG* sources,
                              ULONG* children) {
  paged();
  return dodOf(c, "SorvanDodStartDevice")->StartDevice(start, kernel, sources, children);
}

// Forwarded whatever the state, so it is SorvanDod::StopDevice that decides what a stop without a
// completed start does.
NTSTATUS SorvanDodStopDevice(PVOID c) {
  paged();
  return dodOf(c, "SorvanDodStopDevice")->StopDevice();
}

NTSTATUS SorvanDodRemoveDevice(PVOID c) {
  paged();
  SBTRACE(5, "---> %s 0x%p\n", "SorvanDodRemoveDevice", c);
  // Ends the ownership that began in SorvanDodAddDevice; the context must not be used afterwards.
  // The pointer is cast directly instead of going through dodOf, and deleting a null pointer does
  // nothing.
  delete static_cast<SorvanDod*>(c);
  SBTRACE(5, "<--- %s\n", "SorvanDodRemoveDevice");
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDodDispatchIoRequest(PVOID c, ULONG source, PVOID request) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodDispatchIoRequest");
  // The guard precedes any use of the request, so before a start the request is neither read nor
  // changed.
  if (!requireStarted(d, "SorvanDodDispatchIoRequest")) return STATUS_UNSUCCESSFUL;
  return d->DispatchIoRequest(source, request);
}

// Runs at device interrupt level, so it must not wait or touch pageable memory. The result tells
// the kernel whether the interrupt belonged to this device.
BOOLEAN SorvanDodInterruptRoutine(PVOID c, ULONG message) {
  return dodOf(c, "SorvanDodInterruptRoutine")->InterruptRoutine(message);
}

void SorvanDodDpcRoutine(PVOID c) {
  SorvanDod* d = dodOf(c, "SorvanDodDpcRoutine");
  // The gate is hardware readiness, not the started flag. A DPC that arrives while the hardware is
  // not ready is dropped with a trace, as the routine has no status to return.
  if (!d->IsHardwareReady()) {
    SBTRACE(1, "Sorvan (%p) is being called when not active!", d);
    return;
  }
  d->DpcRoutine();
}

// Forwarded without a started check. The size is the length of the descriptor array in bytes, not
// a number of children.
NTSTATUS SorvanDodQueryChildRelations(PVOID c, DXGK_CHILD_DESCRIPTOR* children, ULONG size) {
  paged();
  return dodOf(c, "SorvanDodQueryChildRelations")->QueryChildRelations(children, size);
}

NTSTATUS SorvanDodQueryChildStatus(PVOID c, DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive) {
  paged();
  return dodOf(c, "SorvanDodQueryChildStatus")->QueryChildStatus(status, nonDestructive);
}

NTSTATUS SorvanDodQueryDeviceDescriptor(PVOID c, ULONG child, DXGK_DEVICE_DESCRIPTOR* descriptor) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodQueryDeviceDescriptor");
  // A call outside the started state is traced and refused but not asserted, unlike the DDIs that
  // use requireStarted.
  if (!d->IsStarted()) {
    SBTRACE(1, "SORVAN (%p) is being called when not active!", d);
    return STATUS_UNSUCCESSFUL;
  }
  return d->QueryDeviceDescriptor(child, descriptor);
}

NTSTATUS SorvanDodSetPowerState(PVOID c, ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodSetPowerState");
  // Before a start there is no running device to change, so the transition is reported as done. A
  // failure status here would tell the kernel that the power change had been refused.
  if (!d->IsStarted()) return STATUS_SUCCESS;
  return d->SetPowerState(uid, state, action);
}

// Has no IRQL assertion and no started check: the kernel may reset the display at raised IRQL
// while the system is going down.
void SorvanDodResetDevice(PVOID c) { dodOf(c, "SorvanDodResetDevice")->ResetDevice(); }

// Only traces: the device objects made in this file are deleted one by one in
// SorvanDodRemoveDevice, so none is left to free here.
void SorvanDodUnload() { SBTRACE(5, "<--> %s\n", "SorvanDodUnload"); }

NTSTATUS SorvanDodQueryAdapterInfo(HANDLE c, const DXGKARG_QUERYADAPTERINFO* args) {
  paged();
  // Reached in any state, so SorvanDod::QueryAdapterInfo cannot assume that the device has
  // started.
  return dodOf(c, "SorvanDodQueryAdapterInfo")->QueryAdapterInfo(args);
}

NTSTATUS SorvanDodSetPointerPosition(HANDLE c, const DXGKARG_SETPOINTERPOSITION* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodSetPointerPosition");
  if (!d->IsStarted()) {
    SBTRACE(1, "Sorvan (%p) is being called when not active!", d);
    // A position update outside the started state also breaks into the debugger, which the shape
    // DDI below does not do.
    SorvanBlobBreak();
    return STATUS_UNSUCCESSFUL;
  }
  return d->SetPointerPosition(args);
}

NTSTATUS SorvanDodSetPointerShape(HANDLE c, const DXGKARG_SETPOINTERSHAPE* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodSetPointerShape");
  if (!d->IsStarted()) {
    SBTRACE(1, "<---> %s Sorvan (%p) is being called when not active!\n", "SorvanDodSetPointerShape", d);
    return STATUS_UNSUCCESSFUL;
  }
  return d->SetPointerShape(args);
}

NTSTATUS SorvanDodEscape(HANDLE c, const DXGKARG_ESCAPE* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodEscape");
  if (!d->IsStarted()) {
    SBTRACE(1, "<---> %s Sorvan (%p) is being called when not active!\n", "SorvanDodEscape", d);
    return STATUS_UNSUCCESSFUL;
  }
  return d->Escape(args);
}

NTSTATUS SorvanDodIsSupportedVidPn(HANDLE c, DXGKARG_ISSUPPORTEDVIDPN* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodIsSupportedVidPn");
  // Refused with a trace only, whereas the VidPN DDIs that follow treat the same state as a broken
  // contract and assert.
  if (!d->IsStarted()) {
    SBTRACE(1, "SORVAN (%p) is being called when not active!", d);
    return STATUS_UNSUCCESSFUL;
  }
  return d->IsSupportedVidPn(args);
}

NTSTATUS SorvanDodRecommendFunctionalVidPn(HANDLE c, const DXGKARG_RECOMMENDFUNCTIONALVIDPN* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodRecommendFunctionalVidPn");
  // This sequence of IRQL check, context check, started check and forward is the one the remaining
  // mode-setting and present entries follow. A new DDI of that kind should keep the order, since
  // the started check already dereferences the context.
  if (!requireStarted(d, "SorvanDodRecommendFunctionalVidPn")) return STATUS_UNSUCCESSFUL;
  return d->RecommendFunctionalVidPn(args);
}

NTSTATUS SorvanDodEnumVidPnCofuncModality(HANDLE c, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodEnumVidPnCofuncModality");
  if (!requireStarted(d, "SorvanDodEnumVidPnCofuncModality")) return STATUS_UNSUCCESSFUL;
  return d->EnumVidPnCofuncModality(args);
}

NTSTATUS SorvanDodSetVidPnSourceVisibility(HANDLE c, const DXGKARG_SETVIDPNSOURCEVISIBILITY* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodSetVidPnSourceVisibility");
  if (!requireStarted(d, "SorvanDodSetVidPnSourceVisibility")) return STATUS_UNSUCCESSFUL;
  return d->SetVidPnSourceVisibility(args);
}

NTSTATUS SorvanDodCommitVidPn(HANDLE c, const DXGKARG_COMMITVIDPN* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodCommitVidPn");
  if (!requireStarted(d, "SorvanDodCommitVidPn")) return STATUS_UNSUCCESSFUL;
  return d->CommitVidPn(args);
}

NTSTATUS SorvanDodUpdateActiveVidPnPresentPath(HANDLE c, const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodUpdateActiveVidPnPresentPath");
  if (!requireStarted(d, "SorvanDodUpdateActiveVidPnPresentPath")) return STATUS_UNSUCCESSFUL;
  return d->UpdateActiveVidPnPresentPath(args);
}

NTSTATUS SorvanDodRecommendMonitorModes(HANDLE c, const DXGKARG_RECOMMENDMONITORMODES* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodRecommendMonitorModes");
  if (!requireStarted(d, "SorvanDodRecommendMonitorModes")) return STATUS_UNSUCCESSFUL;
  return d->RecommendMonitorModes(args);
}

NTSTATUS SorvanDodQueryVidPnHWCapability(HANDLE c, DXGKARG_QUERYVIDPNHWCAPABILITY* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodQueryVidPnHWCapability");
  if (!requireStarted(d, "SorvanDodQueryVidPnHWCapability")) return STATUS_UNSUCCESSFUL;
  return d->QueryVidPnHWCapability(args);
}

NTSTATUS SorvanDodPresentDisplayOnly(HANDLE c, const DXGKARG_PRESENT_DISPLAYONLY* args) {
  paged();
  SorvanDod* d = dodOf(c, "SorvanDodPresentDisplayOnly");
  // The refusal comes before the present arguments are read, so no source pixels are touched while
  // the device is not started.
  if (!requireStarted(d, "SorvanDodPresentDisplayOnly")) return STATUS_UNSUCCESSFUL;
  return d->PresentDisplayOnly(args);
}

// Stops the device and fills the display information that describes what is left on screen for the
// next owner of the display. It has no started check, like SorvanDodStopDevice.
NTSTATUS SorvanDodStopDeviceAndReleasePostDisplayOwnership(PVOID c, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                                           DXGK_DISPLAY_INFORMATION* info) {
  paged();
  return dodOf(c, "SorvanDodStopDeviceAndReleasePostDisplayOwnership")
      ->StopDeviceAndReleasePostDisplayOwnership(target, info);
}

// Part of the bug check path, where the IRQL can be high, so there is no IRQL assertion. The flags
// argument is unnamed and is not passed on.
NTSTATUS SorvanDodSystemDisplayEnable(PVOID c, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                      DXGKARG_SYSTEM_DISPLAY_ENABLE_FLAGS*, UINT* width, UINT* height,
                                      D3DDDIFORMAT* format) {
  return dodOf(c, "SorvanDodSystemDisplayEnable")->SystemDisplayEnable(target, width, height, format);
}

// Draws the system's own image after SorvanDodSystemDisplayEnable has reported a size and format.
// It too has no IRQL assertion and returns no status.
void SorvanDodSystemDisplayWrite(PVOID c, PVOID source, UINT width, UINT height, UINT stride, INT x, INT y) {
  dodOf(c, "SorvanDodSystemDisplayWrite")->SystemDisplayWrite(source, width, height, stride, x, y);
}

}  // namespace

// Gives the other source files a plain function for breaking into the debugger; the cursor code
// calls it on its failure paths.
void SorvanBlobBreak() { SorvanBreak(); }

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) RtlAssert("KeGetCurrentIrql() < DISPATCH_LEVEL", __FILE__, __LINE__, nullptr);
  // Trace level 1 and break on error, before any device exists.
  g_SorvanTrace.driverLevel = 1;
  // Both trace settings are in place before the first SBTRACE below, so that line is already
  // filtered by them.
  g_SorvanTrace.breakOnError = 1;
  SBTRACE(1, "---> KMDOD build on on %s %s\n", __DATE__, __TIME__);

  KMDDOD_INITIALIZATION_DATA d;
  // Clearing the whole table first leaves any callback not assigned below null instead of a random
  // stack value.
  RtlZeroMemory(&d, sizeof d);
  // Tells the display kernel which layout of the table to expect, so the callbacks below must be
  // ones that this interface version defines.
  d.Version = DXGKDDI_INTERFACE_VERSION_WIN8;
  d.DxgkDdiAddDevice = SorvanDodAddDevice;
  d.DxgkDdiStartDevice = SorvanDodStartDevice;
  d.DxgkDdiStopDevice = SorvanDodStopDevice;
  d.DxgkDdiRemoveDevice = SorvanDodRemoveDevice;
  d.DxgkDdiDispatchIoRequest = SorvanDodDispatchIoRequest;
  d.DxgkDdiInterruptRoutine = SorvanDodInterruptRoutine;
  d.DxgkDdiDpcRoutine = SorvanDodDpcRoutine;
  d.DxgkDdiQueryChildRelations = SorvanDodQueryChildRelations;
  d.DxgkDdiQueryChildStatus = SorvanDodQueryChildStatus;
  d.DxgkDdiQueryDeviceDescriptor = SorvanDodQueryDeviceDescriptor;
  d.DxgkDdiSetPowerState = SorvanDodSetPowerState;
  d.DxgkDdiResetDevice = SorvanDodResetDevice;
  d.DxgkDdiUnload = SorvanDodUnload;
  d.DxgkDdiQueryAdapterInfo = SorvanDodQueryAdapterInfo;
  d.DxgkDdiSetPointerPosition = SorvanDodSetPointerPosition;
  d.DxgkDdiSetPointerShape = SorvanDodSetPointerShape;
  d.DxgkDdiEscape = SorvanDodEscape;
  d.DxgkDdiIsSupportedVidPn = SorvanDodIsSupportedVidPn;
  d.DxgkDdiRecommendFunctionalVidPn = SorvanDodRecommendFunctionalVidPn;
  d.DxgkDdiEnumVidPnCofuncModality = SorvanDodEnumVidPnCofuncModality;
  d.DxgkDdiSetVidPnSourceVisibility = SorvanDodSetVidPnSourceVisibility;
  d.DxgkDdiCommitVidPn = SorvanDodCommitVidPn;
  d.DxgkDdiUpdateActiveVidPnPresentPath = SorvanDodUpdateActiveVidPnPresentPath;
  d.DxgkDdiRecommendMonitorModes = SorvanDodRecommendMonitorModes;
  d.DxgkDdiQueryVidPnHWCapability = SorvanDodQueryVidPnHWCapability;
  d.DxgkDdiPresentDisplayOnly = SorvanDodPresentDisplayOnly;
  d.DxgkDdiStopDeviceAndReleasePostDisplayOwnership = SorvanDodStopDeviceAndReleasePostDisplayOwnership;
  d.DxgkDdiSystemDisplayEnable = SorvanDodSystemDisplayEnable;
  d.DxgkDdiSystemDisplayWrite = SorvanDodSystemDisplayWrite;

  // Registers the table, after which the kernel can call SorvanDodAddDevice. A failure is returned
  // unchanged as the result of DriverEntry, which makes the driver load fail.
  NTSTATUS s = DxgkInitializeDisplayOnlyDriver(driver, registryPath, &d);
  if (!NT_SUCCESS(s)) SBTRACE(2, "DxgkInitializeDisplayOnlyDriver failed with Status: 0x%X\n", s);
  return s;
}
