/*
 * Loads the driver's settings from the device's driver key into flags and two numeric fields, and
 * publishes the hardware strings, memory size and adapter id there. GetRegisterInfo and
 * SetRegisterInfo each open the key, go through the small typed helpers and close it on a single
 * way out. The event is separate from that: it is created at most once until destroyed, under a
 * name ending in the adapter id, and its object and handle are set and cleared together.
 */
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"

// The adapter's registry values (reading and writing them, the register info) and the named event
// that tells the guest service a resolution changed.

NTSTATUS SorvanAdapter::ReadRegistryDWORD(HANDLE key, const WCHAR* name, ULONG* value) {
  UNICODE_STRING n;
  RtlInitUnicodeString(&n, name);
  // KEY_VALUE_PARTIAL_INFORMATION has 12 bytes ahead of its data, so a 4-byte value fits with 4 to
  // spare. Longer data makes the query fail and does not overrun the buffer.
  UCHAR buffer[20];
  ULONG length = 0;
  NTSTATUS s = ZwQueryValueKey(key, &n, KeyValuePartialInformation, buffer, sizeof buffer, &length);
  if (NT_SUCCESS(s)) {
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (info->Type == REG_DWORD && info->DataLength == 4) {
      // The output is written only here, so a missing or mistyped value leaves the caller's
      // default in place.
      RtlCopyMemory(value, info->Data, 4);
      return STATUS_SUCCESS;
    }
    SorvanBreak();
    s = STATUS_INVALID_PARAMETER;
  }
  SorvanPrint(2, "ZwQueryValueKey failed with Status: 0x%X\n", s);
  return s;
}

NTSTATUS SorvanAdapter::WriteRegistryDWORD(HANDLE key, const WCHAR* name, ULONG value) {
  UNICODE_STRING n;
  RtlInitUnicodeString(&n, name);
  NTSTATUS s = ZwSetValueKey(key, &n, 0, REG_DWORD, &value, 4);
  if (!NT_SUCCESS(s)) SorvanPrint(2, "ZwSetValueKey failed with Status: 0x%X\n", s);
  return s;
}

NTSTATUS SorvanAdapter::WriteRegistryString(HANDLE key, const WCHAR* name, const char* text) {
  ANSI_STRING a;
  UNICODE_STRING u;
  RtlInitAnsiString(&a, text);
  // TRUE makes the conversion allocate the buffer, which is therefore freed once the value has
  // been written.
  NTSTATUS s = RtlAnsiStringToUnicodeString(&u, &a, TRUE);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "RtlAnsiStringToUnicodeString failed with Status: 0x%X\n", s);
    return s;
  }
  UNICODE_STRING n;
  RtlInitUnicodeString(&n, name);
  // MaximumLength counts the terminating null that a REG_SZ value should carry; Length would leave
  // it out.
  s = ZwSetValueKey(key, &n, 0, REG_SZ, u.Buffer, u.MaximumLength);
  RtlFreeUnicodeString(&u);
  if (!NT_SUCCESS(s)) SorvanPrint(2, "ZwSetValueKey failed with Status: 0x%X\n", s);
  return s;
}

NTSTATUS SorvanAdapter::GetRegisterInfo() {
  HANDLE key;
  NTSTATUS s = IoOpenDeviceRegistryKey(m_Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "IoOpenDeviceRegistryKey failed for PDO: 0x%p, Status: 0x%X", m_Pdo, s);
    return s;
  }
  ULONG v = 0;
  // A missing value leaves the flag as it was, while a stored 0 clears it.
  if (NT_SUCCESS(ReadRegistryDWORD(key, u"HWCursor", &v))) {
    if (v) m_Flags |= SORVAN_FLAG_HW_CURSOR; else m_Flags &= ~SORVAN_FLAG_HW_CURSOR;
  }
  v = 0;
  if (NT_SUCCESS(ReadRegistryDWORD(key, u"FlexResolution", &v))) {
    if (v) m_Flags |= SORVAN_FLAG_FLEX_RES; else m_Flags &= ~SORVAN_FLAG_FLEX_RES;
  }
  v = 0;
  // The scale is rounded up to one of three steps: 30 becomes 50, and anything above 50 becomes
  // 100. Zero or a missing value keeps the current scale.
  if (NT_SUCCESS(ReadRegistryDWORD(key, u"HWCursorScale", &v)) && v)
    m_CursorScale = v <= 25 ? 25 : v <= 50 ? 50 : 100;
  v = 0;
  // The rate is held between 30 and 240, so 10 gives 30 and 500 gives 240; 0 keeps the current
  // rate.
  if (NT_SUCCESS(ReadRegistryDWORD(key, u"RefreshRate", &v)) && v)
    m_RefreshRate = v < 30 ? 30 : v > 240 ? 240 : v;
  v = 0;
  // This read's status, unlike that of the four before it, is what the method returns.
  s = ReadRegistryDWORD(key, u"UsePhysicalMemory", &v);
  if (NT_SUCCESS(s)) {
    if (v) m_Flags |= SORVAN_FLAG_PHYS_MEM; else m_Flags &= ~SORVAN_FLAG_PHYS_MEM;
  }
  ZwClose(key);
  return s;
}

NTSTATUS SorvanAdapter::SetRegisterInfo(ULONG adapterId, ULONG memorySize) {
  HANDLE key;
  NTSTATUS s = IoOpenDeviceRegistryKey(m_Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "IoOpenDeviceRegistryKey failed for PDO: 0x%p, Status: 0x%X", m_Pdo, s);
    return s;
  }
  // The chain stops at the first write that fails, with its status in s, and the values after it
  // are not written.
  if (!NT_SUCCESS(s = WriteRegistryString(key, u"HardwareInformation.ChipType", "QEMU VIRTIO GPU")))
    SorvanPrint(2, "WriteRegistryString failed for ChipType with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryString(key, u"HardwareInformation.DacType", "VIRTIO GPU")))
    SorvanPrint(2, "WriteRegistryString failed DacType with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryString(key, u"HardwareInformation.AdapterString", "VIRTIO GPU")))
    SorvanPrint(2, "WriteRegistryString failed for AdapterString with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryString(key, u"HardwareInformation.BiosString", "SEABIOS VIRTIO GPU")))
    SorvanPrint(2, "WriteRegistryString failed for BiosString with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryDWORD(key, u"HardwareInformation.MemorySize", memorySize)))
    SorvanPrint(2, "WriteRegistryDWORD failed for MemorySize with Status: 0x%X", s);
  else if (!NT_SUCCESS(s = WriteRegistryDWORD(key, u"SorvanAdapterID", adapterId)))
    SorvanPrint(2, "WriteRegistryDWORD failed for SorvanAdapterID with Status: 0x%X", s);
  ZwClose(key);
  return s;
}

NTSTATUS SorvanAdapter::CreateResolutionEvent() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) RtlAssert("KeGetCurrentIrql() == PASSIVE_LEVEL", __FILE__, __LINE__, nullptr);
  // A repeated call keeps the event that exists.
  if (m_ResolutionEvent) return STATUS_SUCCESS;
  char name[64] = "\\BaseNamedObjects\\SorvanResolutionEvent";
  size_t n = 0;
  while (name[n]) ++n;
  ULONG id = m_Id;
  char digits[12];
  // The digits come out lowest first and are copied back in reverse: id 120 yields 0, 2, 1 and
  // then the suffix 120. The do loop gives id 0 its one digit. A 32-bit id has at most 10 digits,
  // so both arrays are large enough.
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id);
  while (d) name[n++] = digits[--d];
  name[n] = 0;
  // Users may wait on the event; only the driver sets it.
  m_ResolutionEvent = SorvanHarnessCreateNamedEvent(name, TRUE, &m_ResolutionHandle);
  if (!m_ResolutionEvent) {
    // Nothing is kept: the next adapter-id escape tries again.
    m_ResolutionHandle = nullptr;
    SorvanPrint(1, "<--> %s\n", "SorvanAdapter::CreateResolutionEvent");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // An event that already existed under the name may have been left set.
  KeClearEvent(static_cast<KEVENT*>(m_ResolutionEvent));
  return STATUS_SUCCESS;
}

void SorvanAdapter::DestroyResolutionEvent() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) RtlAssert("KeGetCurrentIrql() == PASSIVE_LEVEL", __FILE__, __LINE__, nullptr);
  // Both fields are emptied afterwards, so a second call closes nothing and a later create starts
  // afresh.
  if (m_ResolutionEvent) SorvanHarnessCloseNamedEvent(m_ResolutionEvent, m_ResolutionHandle);
  m_ResolutionEvent = nullptr;
  m_ResolutionHandle = nullptr;
}
