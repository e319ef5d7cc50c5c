// SorvanDod: device start and registry values, stop, power, the child device, capabilities,
// escapes, presents, pointer forwarding and the system display.
#include "guest/sorvanblob/sorvanblob.h"

namespace {

// The table is indexed by the DEVICE_POWER_STATE value, so its order must follow the enum and the
// bound 6 must match its length. The parameter is unsigned, so a negative value arrives as a large
// number and takes the fallback text.
const char* powerStateName(ULONG s) {
  static const char* const names[] = {"PowerDeviceUnspecified", "PowerDeviceD0", "PowerDeviceD1",
                                      "PowerDeviceD2",          "PowerDeviceD3", "PowerDeviceMaximum"};
  return s < 6 ? names[s] : "UnKnown Device Power State";
}

// Same scheme for POWER_ACTION: eight names in enum order, for trace output in SetPowerState.
const char* powerActionName(ULONG a) {
  static const char* const names[] = {"PowerActionNone",     "PowerActionReserved",      "PowerActionSleep",
                                      "PowerActionHibernate", "PowerActionShutdown",     "PowerActionShutdownReset",
                                      "PowerActionShutdownOff", "PowerActionWarmEject"};
  return a < 8 ? names[a] : "UnKnown Device Power State";
}

}  // namespace

// Construction stores the device object and clears the records; hardware and display kernel are
// first contacted in StartDevice, which fills these structures.
SorvanDod::SorvanDod(DEVICE_OBJECT* pdo) : m_pPhysicalDevice(pdo) {
  RtlZeroMemory(&m_DxgkInterface, sizeof m_DxgkInterface);
  RtlZeroMemory(&m_DeviceInfo, sizeof m_DeviceInfo);
  RtlZeroMemory(&m_CurrentMode, sizeof m_CurrentMode);
  RtlZeroMemory(&m_PostDisplayInfo, sizeof m_PostDisplayInfo);
}

// The adapter was built with a pointer to this object, so it is destroyed here in the body, while
// the members it can reach through that pointer still exist.
SorvanDod::~SorvanDod() {
  delete m_pAdapter;
  m_pAdapter = nullptr;
}

// Order matters here: the interface copy comes first because every later callback goes through it,
// then device information, the hardware check, the registry switches, HWInit, and finally the
// display mode. The two output counts are written only when all of this has succeeded.
NTSTATUS SorvanDod::StartDevice(DXGK_START_INFO* start, DXGKRNL_INTERFACE* kernel, ULONG* sources, ULONG* children) {
  if (!start || !kernel || !sources || !children) {
    RtlAssert("pDxgkStartInfo && pDxgkInterface && pNumberOfViews && pNumberOfChildren", __FILE__, __LINE__, nullptr);
    return STATUS_INVALID_PARAMETER;
  }
  // A start after a stop builds a new adapter. The previous one goes first, with the interface
  // it was started with: its interrupt and DPC may run until it is closed.
  delete m_pAdapter;
  m_pAdapter = nullptr;

  // Our copy holds at most 576 bytes of the interface; never more than our own record either.
  ULONG declared = kernel->Size;
  // The copy length is the smallest of the caller's declared size, the 576-byte limit and the size
  // of our record. A caller that declares 700 bytes is cut to 576 at most; one that declares 400
  // has just its 400 bytes read.
  ULONG copy = declared > SORVANBLOB_IFACE_MAX ? SORVANBLOB_IFACE_MAX : declared;
  if (copy > sizeof m_DxgkInterface) copy = sizeof m_DxgkInterface;
  // Clearing first means that callbacks beyond the copied length read as null. The tests of
  // DxgkCbAcquirePostDisplayOwnership before its calls depend on this.
  RtlZeroMemory(&m_DxgkInterface, sizeof m_DxgkInterface);
  RtlCopyMemory(&m_DxgkInterface, kernel, copy);
  if (declared > SORVANBLOB_IFACE_MAX) {
    // The copied header still carries the caller's larger size, so size and version are rewritten
    // to describe what this copy really holds.
    m_DxgkInterface.Size = SORVANBLOB_IFACE_MAX;
    m_DxgkInterface.Version = 0x11008;
    SBTRACE(1,
            "SORVAN: Provided interface version cannot be used by Sorvando (version %u, size %u), degrading to "
            "version %u, size %u)\n",
            kernel->Version, declared, m_DxgkInterface.Version, m_DxgkInterface.Size);
  }

  // A restart must not inherit the mode of the previous run. The target stays marked uninitialized
  // until the end of the start sets it to 0.
  RtlZeroMemory(&m_CurrentMode, sizeof m_CurrentMode);
  m_CurrentMode.DispInfo.TargetId = D3DDDI_ID_UNINITIALIZED;

  // This must precede HWInit, which takes the translated resource list from m_DeviceInfo.
  NTSTATUS s = m_DxgkInterface.DxgkCbGetDeviceInformation(m_DxgkInterface.DeviceHandle, &m_DeviceInfo);
  if (!NT_SUCCESS(s)) {
    RtlAssert("DxgkCbGetDeviceInformation", __FILE__, __LINE__, nullptr);
    return s;
  }

  // CheckHardware also records whether the function is VGA compatible. If it refuses the device,
  // the pointer stays null and the start ends through the same branch as a failed allocation.
  if (CheckHardware()) m_pAdapter = new SorvanAdapter(this);
  if (!m_pAdapter) {
    SBTRACE(2, "StartDevice failed to allocate memory\n");
    return STATUS_NO_MEMORY;
  }

  // A failure here is traced and the start goes on, since the switches are optional and their
  // flags simply keep the values they had.
  s = GetRegisterInfo();
  if (!NT_SUCCESS(s)) SBTRACE(3, "GetRegisterInfo failed with status 0x%X\n", s);

  // HWInit receives the current display information and may leave a frame buffer address in it;
  // the mode setup further down replaces that address only when it is zero.
  s = m_pAdapter->HWInit(m_DeviceInfo.TranslatedResourceList, &m_CurrentMode.DispInfo);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "HWInit failed with status 0x%X\n", s);
    return s;
  }

  // Unlike the read above, a failed write ends the start. It comes after HWInit so that the
  // adapter is initialized before its ID is asked for.
  s = SetRegisterInfo(m_pAdapter->AdapterId(), 0);
  if (!NT_SUCCESS(s)) return s;

  // The flag records whether the display kernel handed over a real frame buffer. It is decided
  // before the 1024x768 default is filled in, so that StopDeviceAndReleasePostDisplayOwnership
  // does not hand an invented mode back as a real one.
  SetFlag(SORVANBLOB_POST_VALID, false);
  if (m_DxgkInterface.DxgkCbAcquirePostDisplayOwnership) {
    NTSTATUS post = m_DxgkInterface.DxgkCbAcquirePostDisplayOwnership(m_DxgkInterface.DeviceHandle, &m_PostDisplayInfo);
    if (!NT_SUCCESS(post))
      RtlZeroMemory(&m_PostDisplayInfo, sizeof m_PostDisplayInfo);
    else
      SetFlag(SORVANBLOB_POST_VALID, m_PostDisplayInfo.Width != 0);
    HANDLE key;
    // The outcome of the acquisition is kept in the driver's registry key. Neither a failed open
    // nor a failed write affects the start. The values are taken before the default mode is
    // applied, so a failed acquisition is stored with width 0.
    if (NT_SUCCESS(IoOpenDeviceRegistryKey(m_pPhysicalDevice, PLUGPLAY_REGKEY_DRIVER, KEY_SET_VALUE, &key))) {
      ULONGLONG pa = static_cast<ULONGLONG>(m_PostDisplayInfo.PhysicAddress.QuadPart);
      WriteRegistryDWORD(key, u"KeltoPostStatus", static_cast<ULONG>(post));
      WriteRegistryDWORD(key, u"KeltoPostWidth", m_PostDisplayInfo.Width);
      WriteRegistryDWORD(key, u"KeltoPostHeight", m_PostDisplayInfo.Height);
      // A registry DWORD holds 32 bits, so the 64-bit address is split: 0x180000000 becomes 1 in
      // the high value and 0x80000000 in the low one.
      WriteRegistryDWORD(key, u"KeltoPostAddrHigh", static_cast<ULONG>(pa >> 32));
      WriteRegistryDWORD(key, u"KeltoPostAddrLow", static_cast<ULONG>(pa));
      ZwClose(key);
    }
  }
  SBTRACE(1, "DxgkCbAcquirePostDisplayOwnership Width = %d Height = %d Pitch = %d ColorFormat = %d\n",
          m_PostDisplayInfo.Width, m_PostDisplayInfo.Height, m_PostDisplayInfo.Pitch, m_PostDisplayInfo.ColorFormat);

  // Width 0 means there is no post display to take over. A 1024x768 mode with 4096 bytes per row
  // stands in for it, placed at the start of BAR 0 unless an address is already present.
  if (m_PostDisplayInfo.Width == 0) {
    m_PostDisplayInfo.Width = 1024;
    m_PostDisplayInfo.Height = 768;
    m_PostDisplayInfo.ColorFormat = D3DDDIFMT_X8R8G8B8;
    m_PostDisplayInfo.Pitch = 1024 * 4;
    m_PostDisplayInfo.TargetId = 0;
    if (m_PostDisplayInfo.PhysicAddress.QuadPart == 0)
      m_PostDisplayInfo.PhysicAddress = m_pAdapter->Pci().m_Bars[0].pa;
  }

  // The first mode is the post display raised to at least 640x480, each side on its own: 800x400
  // becomes 800x480. The format is fixed at four bytes per pixel, so the pitch is recomputed from
  // the width, here 3200, and not taken from the post display.
  DXGK_DISPLAY_INFORMATION& cur = m_CurrentMode.DispInfo;
  cur.Width = m_PostDisplayInfo.Width > 640 ? m_PostDisplayInfo.Width : 640;
  cur.Height = m_PostDisplayInfo.Height > 480 ? m_PostDisplayInfo.Height : 480;
  cur.ColorFormat = D3DDDIFMT_X8R8G8B8;
  cur.Pitch = cur.Width * 4;
  cur.TargetId = 0;
  if (cur.PhysicAddress.QuadPart == 0) cur.PhysicAddress = m_PostDisplayInfo.PhysicAddress;
  SBTRACE(4, "<--- %s ColorFormat = %d\n", "SorvanDod::StartDevice", cur.ColorFormat);

  *sources = 1;
  *children = 1;
  // Set last, so that no early return above can mark the device as started.
  SetFlag(SORVANBLOB_STARTED, true);
  return STATUS_SUCCESS;
}

// Stopping clears just the flag. The adapter object lives on until the next StartDevice or the
// destructor deletes it, which is why the methods here test m_pAdapter and not the started state
// before using it.
NTSTATUS SorvanDod::StopDevice() {
  SetFlag(SORVANBLOB_STARTED, false);
  return STATUS_SUCCESS;
}

// Reads the first 64 bytes of PCI configuration space through the display kernel. It needs the
// interface copy made by StartDevice, but no adapter.
bool SorvanDod::CheckHardware() {
  UCHAR header[64];
  ULONG read = 0;
  NTSTATUS s = m_DxgkInterface.DxgkCbReadDeviceSpace(m_DxgkInterface.DeviceHandle, DXGK_WHICHSPACE_CONFIG, header, 0,
                                                     sizeof header, &read);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "DxgkCbReadDeviceSpace failed with status 0x%X\n", s);
    return false;
  }
  // Configuration space is little-endian: the bytes F4 1A at offset 0 give vendor 0x1AF4.
  USHORT vendor = static_cast<USHORT>(header[0] | header[1] << 8);
  USHORT device = static_cast<USHORT>(header[2] | header[3] << 8);
  SBTRACE(4, "<--- %s VendorId = 0x%04X DeviceId = 0x%04X\n", "SorvanDod::CheckHardware", vendor, device);
  // 0x1AF4 with 0x1050 is the PCI identity of the virtio GPU; other devices are refused.
  if (vendor != 0x1AF4 || device != 0x1050) return false;
  // Offset 0x0A is the PCI subclass. For a display controller, 0 means VGA compatible. The flag
  // steers the child descriptor, the capabilities and whether SystemDisplayEnable can succeed.
  SetFlag(SORVANBLOB_VGA, header[0x0A] == 0);
  return true;
}

// Writes to *value only on success, so a caller's initial value survives a missing entry or one of
// the wrong type.
NTSTATUS SorvanDod::ReadRegistryDWORD(HANDLE key, const WCHAR* name, ULONG* value) {
  UNICODE_STRING n;
  RtlInitUnicodeString(&n, name);
  // The query returns a header followed by the data, so the buffer has room for both with a few
  // bytes to spare. A value too long for it makes the query fail and is reported like a missing
  // one.
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
  ULONG length = 0;
  NTSTATUS s = ZwQueryValueKey(key, &n, KeyValuePartialInformation, buffer, sizeof buffer, &length);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "ZwQueryValueKey failed with Status: 0x%X\n", s);
    return s;
  }
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  // Type and length are both checked, because the registry can hold anything under this name and
  // the copy below takes exactly four bytes.
  if (info->Type != REG_DWORD || info->DataLength != 4) {
    SorvanBlobBreak();
    return STATUS_INVALID_PARAMETER;
  }
  RtlCopyMemory(value, info->Data, 4);
  return STATUS_SUCCESS;
}

// Hands the status back and leaves the decision to the caller: StartDevice ignores it for the post
// display values, SetRegisterInfo stops at the first failure.
NTSTATUS SorvanDod::WriteRegistryDWORD(HANDLE key, const WCHAR* name, ULONG value) {
  UNICODE_STRING n;
  RtlInitUnicodeString(&n, name);
  NTSTATUS s = ZwSetValueKey(key, &n, 0, REG_DWORD, &value, sizeof value);
  if (!NT_SUCCESS(s)) SBTRACE(2, "ZwSetValueKey failed with Status: 0x%X\n", s);
  return s;
}

NTSTATUS SorvanDod::WriteRegistryString(HANDLE key, const WCHAR* name, const char* text) {
  ANSI_STRING a;
  UNICODE_STRING u;
  RtlInitAnsiString(&a, text);
  // TRUE makes the conversion allocate the wide buffer, so it must be released with
  // RtlFreeUnicodeString. That happens right after the registry write and before its status is
  // looked at, which covers both outcomes.
  NTSTATUS s = RtlAnsiStringToUnicodeString(&u, &a, TRUE);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "RtlAnsiStringToUnicodeString failed with Status: 0x%X\n", s);
    return s;
  }
  UNICODE_STRING n;
  RtlInitUnicodeString(&n, name);
  s = ZwSetValueKey(key, &n, 0, REG_SZ, u.Buffer, u.Length);
  RtlFreeUnicodeString(&u);
  if (!NT_SUCCESS(s)) SBTRACE(2, "ZwSetValueKey failed with Status: 0x%X\n", s);
  return s;
}

// Loads the optional driver switches into the flags. StartDevice calls it before HWInit, so the
// flags are settled when the hardware is brought up.
NTSTATUS SorvanDod::GetRegisterInfo() {
  HANDLE key;
  NTSTATUS s = IoOpenDeviceRegistryKey(m_pPhysicalDevice, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "IoOpenDeviceRegistryKey failed for PDO: 0x%p, Status: 0x%X", m_pPhysicalDevice, s);
    return s;
  }
  struct Switch {
    const WCHAR* name;
    ULONG flag;
  };
  const Switch switches[] = {{u"HWCursor", SORVANBLOB_HW_CURSOR},
                             {u"FlexResolution", SORVANBLOB_FLEX_RES},
                             {u"UsePhysicalMemory", SORVANBLOB_PHYS_MEM},
                             {u"UsePresentProgress", SORVANBLOB_PRESENT_PROGRESS}};
  for (const Switch& sw : switches) {
    ULONG v = 0;
    s = ReadRegistryDWORD(key, sw.name, &v);
    // A value that cannot be read leaves its flag as it was. A stored 0 clears the flag and any
    // other number sets it, so 2 counts as on.
    if (NT_SUCCESS(s)) SetFlag(sw.flag, v != 0);
  }
  ZwClose(key);
  return s;
}

// Publishes the adapter description under the driver's registry key.
NTSTATUS SorvanDod::SetRegisterInfo(ULONG adapterId, ULONG memorySize) {
  HANDLE key;
  NTSTATUS s = IoOpenDeviceRegistryKey(m_pPhysicalDevice, PLUGPLAY_REGKEY_DRIVER, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(s)) {
    SBTRACE(2, "IoOpenDeviceRegistryKey failed for PDO: 0x%p, Status: 0x%X", m_pPhysicalDevice, s);
    return s;
  }
  // The chain stops at the first write that fails: later values are then not written, and s keeps
  // that failure for the caller. Every branch ends at the single ZwClose below.
  if (!NT_SUCCESS(s = WriteRegistryString(key, u"HardwareInformation.ChipType", "QEMU VIRTIO GPU")))
    SBTRACE(2, "WriteRegistryString failed for ChipType with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryString(key, u"HardwareInformation.DacType", "VIRTIO GPU")))
    SBTRACE(2, "WriteRegistryString failed DacType with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryString(key, u"HardwareInformation.AdapterString", "VIRTIO GPU")))
    SBTRACE(2, "WriteRegistryString failed for AdapterString with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryString(key, u"HardwareInformation.BiosString", "SEABIOS VIRTIO GPU")))
    SBTRACE(2, "WriteRegistryString failed for BiosString with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryDWORD(key, u"HardwareInformation.MemorySize", memorySize)))
    SBTRACE(2, "WriteRegistryDWORD failed for MemorySize with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryDWORD(key, u"SorvanAdapterID", adapterId)))
    SBTRACE(2, "WriteRegistryDWORD failed for SorvanAdapterID with Status: 0x%X", s);
  ZwClose(key);
  return s;
}

NTSTATUS SorvanDod::StopDeviceAndReleasePostDisplayOwnership(D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                                             DXGK_DISPLAY_INFORMATION* info) {
  if (target != 0) RtlAssert("TargetId == 0", __FILE__, __LINE__, nullptr);
  // The screen is cleared while the adapter still drives it, before the display is handed over to
  // the next owner.
  if (m_pAdapter) m_pAdapter->BlackOutScreen(&m_CurrentMode);
  SBTRACE(1, "StopDeviceAndReleasePostDisplayOwnership Width = %d Height = %d Pitch = %d ColorFormat = %dn",
          m_PostDisplayInfo.Width, m_PostDisplayInfo.Height, m_PostDisplayInfo.Pitch, m_PostDisplayInfo.ColorFormat);
  // The post display data is returned only if it came from the display kernel. Otherwise the
  // caller gets a zeroed record, whose width 0 says that there is no frame buffer to continue
  // with.
  if (Flags() & SORVANBLOB_POST_VALID)
    *info = m_PostDisplayInfo;
  else
    RtlZeroMemory(info, sizeof *info);
  info->TargetId = 0;
  info->AcpiId = m_CurrentMode.DispInfo.AcpiId;
  SetFlag(SORVANBLOB_STARTED, false);
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::DispatchIoRequest(ULONG, PVOID) {
  SBTRACE(5, "<---> %s\n", "SorvanDod::DispatchIoRequest");
  return STATUS_SUCCESS;
}

// FALSE tells the kernel that the interrupt is not ours, so that other devices on a shared line
// get their turn. The adapter pointer is already set while HWInit is running, hence the separate
// readiness test.
BOOLEAN SorvanDod::InterruptRoutine(ULONG message) {
  if (!IsHardwareReady() || !m_pAdapter) return FALSE;
  return m_pAdapter->InterruptRoutine(message);
}

// The adapter's deferred work runs first, then the display kernel is notified. The notification is
// sent even without an adapter.
void SorvanDod::DpcRoutine() {
  if (m_pAdapter) m_pAdapter->DpcRoutine();
  m_DxgkInterface.DxgkCbNotifyDpc(m_DxgkInterface.DeviceHandle);
}

void SorvanDod::ResetDevice() {
  SBTRACE(5, "<---> %s\n", "SorvanDod::ResetDevice");
  SBTRACE(5, "---> %s\n", "SorvanAdapter::ResetDevice");
  SBTRACE(5, "<--- %s\n", "SorvanAdapter::ResetDevice");
}

// Describes the single child, a video output. The size counts the terminator slot too: two
// descriptors leave one to fill in, while one leaves just the terminator and succeeds with nothing
// written.
NTSTATUS SorvanDod::QueryChildRelations(DXGK_CHILD_DESCRIPTOR* children, ULONG size) {
  ULONG room = size / sizeof(DXGK_CHILD_DESCRIPTOR);
  if (!children || room < 1 || room > 2) {
    RtlAssert("ChildRelationsSize holds one or two descriptors", __FILE__, __LINE__, nullptr);
    return STATUS_INVALID_PARAMETER;
  }
  // The last slot is the zero terminator the display kernel provides.
  if (room < 2) return STATUS_SUCCESS;
  bool vga = (Flags() & SORVANBLOB_VGA) != 0;
  DXGK_CHILD_DESCRIPTOR& c = children[0];
  c.ChildDeviceType = TypeVideoOutput;
  c.ChildCapabilities.InterfaceTechnology = vga ? 0x80000000u : D3DKMDT_VOT_HD15;
  c.ChildCapabilities.MonitorOrientationAwareness = 0;  // D3DKMDT_MOA_NONE
  c.ChildCapabilities.SupportsSdtvModes = FALSE;
  // A VGA-compatible function declares its output permanently connected. Otherwise the output is
  // declared interruptible, meaning that the driver itself announces connection changes.
  c.HpdAwareness = vga ? HpdAwarenessAlwaysConnected : HpdAwarenessInterruptible;
  c.AcpiUid = 0;
  // QueryChildStatus and QueryDeviceDescriptor expect this same 0 as the child's ID.
  c.ChildUid = 0;
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::QueryChildStatus(DXGK_CHILD_STATUS* status, BOOLEAN) {
  if (status->ChildUid != 0) RtlAssert("ChildUid == 0", __FILE__, __LINE__, nullptr);
  switch (status->Type) {
    case StatusConnection:
      // The answer comes from the driver's own started state; the display is not probed here.
      status->HotPlug.Connected = IsStarted() ? TRUE : FALSE;
      return STATUS_SUCCESS;
    case StatusRotation:
      SBTRACE(2, "Child status being queried for StatusRotation even though D3DKMDT_MOA_NONE was reported");
      return STATUS_INVALID_PARAMETER;
    default:
      SBTRACE(3, "Unknown pChildStatus->Type (0x%I64x) requested.", static_cast<ULONGLONG>(status->Type));
      return STATUS_NOT_SUPPORTED;
  }
}

// Serves the EDID in pieces. DescriptorLength is the buffer size on entry and the number of bytes
// copied on return. With 256 bytes of EDID, offset 128 and a 128-byte buffer yield the second
// half, and offset 256 yields the end status.
NTSTATUS SorvanDod::QueryDeviceDescriptor(ULONG child, DXGK_DEVICE_DESCRIPTOR* d) {
  if (child != 0) RtlAssert("ChildUid == 0", __FILE__, __LINE__, nullptr);
  if (!m_pAdapter) return STATUS_MONITOR_NO_MORE_DESCRIPTOR_DATA;
  ULONG size = m_pAdapter->EdidSize();
  // This test also keeps the subtraction below from wrapping around, as both operands are
  // unsigned.
  if (d->DescriptorOffset >= size) return STATUS_MONITOR_NO_MORE_DESCRIPTOR_DATA;
  ULONG n = size - d->DescriptorOffset;
  if (d->DescriptorLength < n) n = d->DescriptorLength;
  RtlCopyMemory(d->DescriptorBuffer, m_pAdapter->EdidData() + d->DescriptorOffset, n);
  d->DescriptorLength = n;
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::SetPowerState(ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action) {
  SBTRACE(1, "---> %s HardwareUid = 0x%x ActionType = %s DevicePowerState = %s AdapterPowerState = %s\n",
          "SorvanDod::SetPowerState", uid, powerActionName(action), powerStateName(state),
          powerStateName(m_AdapterPowerState));
  // Requests for anything but the adapter itself, such as the child device, succeed without any
  // action.
  if (uid != DISPLAY_ADAPTER_HW_ID) return STATUS_SUCCESS;
  if (state == PowerDeviceD0) {
    if (m_DxgkInterface.DxgkCbAcquirePostDisplayOwnership) {
      // Returning to D0 takes the display over again and refreshes m_PostDisplayInfo. A failure is
      // reported but does not stop the power-up.
      NTSTATUS s = m_DxgkInterface.DxgkCbAcquirePostDisplayOwnership(m_DxgkInterface.DeviceHandle, &m_PostDisplayInfo);
      if (!NT_SUCCESS(s)) {
        SBTRACE(1, "DxgkCbAcquirePostDisplayOwnership failed with status 0x%X Width = %d\n", s,
                m_PostDisplayInfo.Width);
        SorvanBlobBreak();
      }
    }
    // m_AdapterPowerState still holds the old state here, so this must come before the assignment
    // below. After D3 the source is marked not visible, and presents are then accepted without
    // drawing until the system makes it visible again.
    if (m_AdapterPowerState == PowerDeviceD3) {
      DXGKARG_SETVIDPNSOURCEVISIBILITY v{D3DDDI_ID_ALL, FALSE};
      SetVidPnSourceVisibility(&v);
    }
    m_AdapterPowerState = PowerDeviceD0;
    if (m_pAdapter) m_pAdapter->SetPowerState(PowerDeviceD0, &m_CurrentMode);
    return STATUS_SUCCESS;
  }
  if (m_pAdapter) m_pAdapter->SetPowerState(state, &m_CurrentMode);
  m_AdapterPowerState = state;
  return STATUS_SUCCESS;
}

// Answers the driver capabilities query alone; other types are reported as unsupported. The output
// is cleared first, so each capability not set below reads as absent.
NTSTATUS SorvanDod::QueryAdapterInfo(const DXGKARG_QUERYADAPTERINFO* args) {
  if (args->Type != DXGKQAITYPE_DRIVERCAPS) return STATUS_NOT_SUPPORTED;
  if (args->OutputDataSize < sizeof(DXGK_DRIVERCAPS)) {
    SBTRACE(2, "pQueryAdapterInfo->OutputDataSize (0x%u) is smaller than sizeof(DXGK_DRIVERCAPS) (0x%u)\n",
            args->OutputDataSize, static_cast<UINT>(sizeof(DXGK_DRIVERCAPS)));
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* caps = static_cast<DXGK_DRIVERCAPS*>(args->pOutputData);
  RtlZeroMemory(caps, sizeof *caps);
  // All bits set: no upper limit on physical addresses.
  caps->HighestAcceptableAddress.QuadPart = -1;
  caps->WDDMVersion = DXGKDDI_WDDMv1_2;
  // Without the switch the pointer limits stay zero and the system draws the pointer itself.
  // SetPointerShape and SetPointerPosition test the same flag, so the three must stay in step.
  if (Flags() & SORVANBLOB_HW_CURSOR) {
    caps->MaxPointerWidth = caps->MaxPointerHeight = SORVANBLOB_CURSOR_SIZE;
    caps->PointerCaps.Color = 1;
    caps->PointerCaps.MaskedColor = 1;
  }
  caps->SupportNonVGA = (Flags() & SORVANBLOB_VGA) ? TRUE : FALSE;
  caps->SupportSmoothRotation = TRUE;
  SBTRACE(5, "<--- %s 1\n", "SorvanDod::QueryAdapterInfo");
  return STATUS_SUCCESS;
}

NTSTATUS SorvanDod::SetPointerShape(const DXGKARG_SETPOINTERSHAPE* args) {
  SBTRACE(4, "<---> %s Height = %d, Width = %d, XHot= %d, YHot = %d SourceId = %d\n", "SorvanDod::SetPointerShape",
          args->Height, args->Width, args->XHot, args->YHot, args->VidPnSourceId);
  if (!(Flags() & SORVANBLOB_HW_CURSOR) || args->VidPnSourceId != 0 || !m_pAdapter) return STATUS_NOT_IMPLEMENTED;
  return m_pAdapter->SetPointerShape(args, &m_CurrentMode);
}

NTSTATUS SorvanDod::SetPointerPosition(const DXGKARG_SETPOINTERPOSITION* args) {
  if (args->VidPnSourceId != 0) RtlAssert("VidPnSourceId == 0", __FILE__, __LINE__, nullptr);
  if (!(Flags() & SORVANBLOB_HW_CURSOR) || !m_pAdapter) return STATUS_NOT_IMPLEMENTED;
  return m_pAdapter->SetPointerPosition(args, &m_CurrentMode);
}

NTSTATUS SorvanDod::Escape(const DXGKARG_ESCAPE* args) {
  SBTRACE(4, "<---> %s Flags = %d\n", "SorvanDod::Escape", args->Flags);
  return m_pAdapter ? m_pAdapter->Escape(args) : STATUS_UNSUCCESSFUL;
}

// Copies the system's image into the frame buffer. The checks run from bad arguments, through a
// hidden source, to a missing frame buffer. Drawing depends on the mode flags that
// SetVidPnSourceVisibility and SystemDisplayEnable also change.
NTSTATUS SorvanDod::PresentDisplayOnly(const DXGKARG_PRESENT_DISPLAYONLY* args) {
  if (!args || args->VidPnSourceId != 0) {
    RtlAssert("pPresentDisplayOnly && VidPnSourceId == 0", __FILE__, __LINE__, nullptr);
    return STATUS_INVALID_PARAMETER;
  }
  if (args->BytesPerPixel < 4) {
    SBTRACE(2, "pPresentDisplayOnly->BytesPerPixel is 0x%d, which is lower than the allowed.\n", args->BytesPerPixel);
    return STATUS_INVALID_PARAMETER;
  }
  SorvanCurrentMode& m = m_CurrentMode;
  // A hidden source is a normal state, so the frame is dropped with success. It is tested before
  // the frame buffer, so that a hidden source without one is not reported as an error.
  if (m.Flags & SORVANBLOB_SOURCE_NOT_VISIBLE) {
    SBTRACE(4, "<--- %s Source is not visiable\n", "SorvanDod::PresentDisplayOnly");
    return STATUS_SUCCESS;
  }
  if (!(m.Flags & SORVANBLOB_FB_ACTIVE) || !m_pAdapter) {
    SBTRACE(3, "<--- %s Frame Buffer is Not active\n", "SorvanDod::PresentDisplayOnly");
    return STATUS_UNSUCCESSFUL;
  }
  // The path's rotation applies only when this present asks for it; otherwise the image is copied
  // as it stands.
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation = args->Flags.Rotate ? m.Rotation : D3DKMDT_VPPR_IDENTITY;
  UCHAR* dst = m.FrameBuffer;
  if (m.Scaling == D3DKMDT_VPPS_CENTERED) {
    // Half the spare rows plus half the spare columns, in bytes. For 800x600 on a 1024x768 screen
    // with pitch 4096 and 32 bits per pixel: 168 * 4096 + 224 * 32 / 8 = 689024, halved to 344512,
    // which is row 84, column 112. The signed 64-bit arithmetic lets a larger source give a
    // negative offset instead of wrapping.
    LONGLONG offset = (static_cast<LONGLONG>(static_cast<LONG>(m.DispInfo.Height) - static_cast<LONG>(m.SrcModeHeight)) *
                           static_cast<LONGLONG>(m.DispInfo.Pitch) +
                       (static_cast<LONGLONG>(static_cast<LONG>(m.DispInfo.Width) - static_cast<LONG>(m.SrcModeWidth)) *
                        BitsPerPixel(m.DispInfo.ColorFormat)) /
                           8) /
                      2;
    // A source larger than the frame buffer would move the copy before its start.
    if (offset > 0) dst += offset;
  }
  // Set when the source becomes visible. The screen may have been blacked out meanwhile, so the
  // caller's moves and dirty rectangles would not restore all of it. One present therefore copies
  // the whole image in their place, and clearing the flag lets later ones go back to the caller's
  // lists.
  if (m.Flags & SORVANBLOB_FULLSCREEN_PENDING) {
    m.Flags &= ~SORVANBLOB_FULLSCREEN_PENDING;
    SBTRACE(1, "<--> %s full-screen present %ux%u\n", "SorvanDod::PresentDisplayOnly", m.SrcModeWidth, m.SrcModeHeight);
    // The whole source image, which a quarter turn presents with width and height swapped.
    const bool swap = rotation == D3DKMDT_VPPR_ROTATE90 || rotation == D3DKMDT_VPPR_ROTATE270;
    RECT whole{0, 0, static_cast<LONG>(swap ? m.SrcModeHeight : m.SrcModeWidth),
               static_cast<LONG>(swap ? m.SrcModeWidth : m.SrcModeHeight)};
    m_pAdapter->ExecutePresentDisplayOnly(dst, BitsPerPixel(m.DispInfo.ColorFormat), static_cast<UCHAR*>(args->pSource),
                                          args->BytesPerPixel, args->Pitch, 0, nullptr, 1, &whole, rotation, &m);
  } else {
    m_pAdapter->ExecutePresentDisplayOnly(dst, BitsPerPixel(m.DispInfo.ColorFormat), static_cast<UCHAR*>(args->pSource),
                                          args->BytesPerPixel, args->Pitch, args->NumMoves, args->pMoves,
                                          args->NumDirtyRects, args->pDirtyRect, rotation, &m);
  }
  return STATUS_SUCCESS;
}

// Making the source visible draws nothing by itself; it requests a full copy from the next
// present. Hiding it blacks out the screen at once and makes PresentDisplayOnly drop frames.
NTSTATUS SorvanDod::SetVidPnSourceVisibility(const DXGKARG_SETVIDPNSOURCEVISIBILITY* args) {
  if (args->VidPnSourceId != 0 && args->VidPnSourceId != D3DDDI_ID_ALL)
    RtlAssert("VidPnSourceId == 0 || VidPnSourceId == D3DDDI_ID_ALL", __FILE__, __LINE__, nullptr);
  if (args->Visible)
    m_CurrentMode.Flags |= SORVANBLOB_FULLSCREEN_PENDING;
  else if (m_pAdapter)
    m_pAdapter->BlackOutScreen(&m_CurrentMode);
  if (args->Visible)
    m_CurrentMode.Flags &= ~SORVANBLOB_SOURCE_NOT_VISIBLE;
  else
    m_CurrentMode.Flags |= SORVANBLOB_SOURCE_NOT_VISIBLE;
  return STATUS_SUCCESS;
}

// Switches to the plain post display for the system's own output, for instance a bug-check screen.
// It works on VGA-compatible functions only, and on success SystemDisplayWrite can draw.
NTSTATUS SorvanDod::SystemDisplayEnable(D3DDDI_VIDEO_PRESENT_TARGET_ID target, UINT* width, UINT* height,
                                        D3DDDIFORMAT* format) {
  if (target != 0 && target != D3DDDI_ID_UNINITIALIZED)
    RtlAssert("TargetId == 0 || TargetId == D3DDDI_ID_UNINITIALIZED", __FILE__, __LINE__, nullptr);
  if (!(Flags() & SORVANBLOB_VGA) || !m_pAdapter) return STATUS_UNSUCCESSFUL;
  SorvanCurrentMode& m = m_CurrentMode;
  // Cleared before the teardown, so that presents and SystemDisplayWrite turn back if a later step
  // fails. It is set again only once a usable mapping exists.
  m.Flags &= ~SORVANBLOB_FB_ACTIVE;
  m_pAdapter->DestroyFrameBufferObj(true);
  m_pAdapter->SorvanAdapterClose();
  ULONG bpp = BitsPerPixel(m_PostDisplayInfo.ColorFormat);
  // The 64-bit product cannot wrap for large modes. 1024x768 at 32 bits needs 3145728 bytes.
  ULONGLONG need = ULONGLONG{m_PostDisplayInfo.Width} * bpp / 8 * m_PostDisplayInfo.Height;
  // BAR 0 is drawn into only when it is memory large enough for the post display: on a
  // function whose BAR 0 holds registers the bug-check screen would land in them.
  CPciBar& bar0 = m_pAdapter->Pci().m_Bars[0];
  // The old pointer led to the frame buffer just destroyed. Clearing it means that a BAR that is
  // too small, or one without a mapping, ends in the failure return below.
  m.FrameBuffer = nullptr;
  if (bar0.length >= need && need != 0) m.FrameBuffer = static_cast<UCHAR*>(m_pAdapter->Pci().GetMappedAddress(0, 0));
  if (!m.FrameBuffer) return STATUS_UNSUCCESSFUL;
  m.Rotation = D3DKMDT_VPPR_IDENTITY;
  m.Flags |= SORVANBLOB_FB_ACTIVE;
  m.DispInfo.Width = m_PostDisplayInfo.Width;
  m.DispInfo.Height = m_PostDisplayInfo.Height;
  m.DispInfo.ColorFormat = m_PostDisplayInfo.ColorFormat;
  // Rows are taken as tightly packed, and both records get the same pitch, because
  // SystemDisplayWrite takes its pitch from the current mode.
  m.DispInfo.Pitch = m_PostDisplayInfo.Pitch = m.DispInfo.Width * bpp / 8;
  *width = m.DispInfo.Width;
  *height = m.DispInfo.Height;
  *format = m.DispInfo.ColorFormat;
  SBTRACE(4, "<--- %s (%dx%dx%d)\n", "SorvanDod::SystemDisplayEnable", *width, *height, *format);
  return STATUS_SUCCESS;
}

// Draws one block of 32-bit pixels at x, y. Nothing is drawn unless SystemDisplayEnable or a
// normal mode has left an active frame buffer.
void SorvanDod::SystemDisplayWrite(PVOID source, UINT width, UINT height, UINT stride, INT x, INT y) {
  SorvanCurrentMode& m = m_CurrentMode;
  if (!(m.Flags & SORVANBLOB_FB_ACTIVE) || !m.FrameBuffer || !source) return;
  // The rectangle is clipped to the screen: the blitter copies it as given.
  LONGLONG right = LONGLONG{x} + width, bottom = LONGLONG{y} + height;
  // With x = -10 and width 100 the rectangle runs from column 0 to 90. The 64-bit sums above keep
  // a large position plus size from overflowing before it is cut to the screen.
  RECT r{x < 0 ? 0 : x, y < 0 ? 0 : y,
         static_cast<LONG>(right > m.DispInfo.Width ? m.DispInfo.Width : right),
         static_cast<LONG>(bottom > m.DispInfo.Height ? m.DispInfo.Height : bottom)};
  // A block entirely off the screen gives an empty or inverted rectangle and is dropped here.
  if (r.right <= r.left || r.bottom <= r.top) return;
  // The negated position turns screen coordinates into source coordinates: for x = -10, screen
  // column 0 reads source column 10, so the clipped part is skipped and not shifted into view.
  BltInfo src{source, stride, 32, -x, -y, D3DKMDT_VPPR_IDENTITY, width, height};
  BltInfo dst{m.FrameBuffer, m.DispInfo.Pitch, BitsPerPixel(m.DispInfo.ColorFormat), 0, 0,
              static_cast<ULONG>(m.Rotation), m.DispInfo.Width, m.DispInfo.Height};
  BltBits(&dst, &src, &r);
}
