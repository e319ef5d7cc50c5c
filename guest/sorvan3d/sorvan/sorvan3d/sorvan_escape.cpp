// The driver-private escapes and the user-mode adapter information record, and the D3D device's
// host context.
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_bytes.h"

namespace {

constexpr UINT kMinBuffer = 40;
constexpr ULONG kFeatureContextInit = 4;

// The completion record of a submit: it owns nothing but itself; the stream travels with the
// command buffer, which the pool frees.
void submitDone(SorvanBufEntry*, void* record) { SorvanFree(record); }

}  // namespace

SorvanDevice::SorvanDevice(SorvanAdapter* adapter)
    : m_Adapter(adapter), m_CtxId(adapter->ContextIds().GetId()), m_Owner(PsGetCurrentProcess()),
      m_OwnerPid(PsGetCurrentProcessId()) {
  // Held while the device lives: the owner is compared by its object, which must not be reused.
  ObReferenceObject(m_Owner);
}

SorvanDevice::~SorvanDevice() {
  if (m_Created) m_Adapter->Ctrl().DestroyCtx(m_CtxId);
  m_Adapter->ContextIds().PutId(m_CtxId);
  ObDereferenceObject(m_Owner);
}

NTSTATUS SorvanDevice::Init(ULONG capsetId) {
  if (m_Created) {
    m_Adapter->Ctrl().DestroyCtx(m_CtxId);
    m_Created = false;
  }
  m_CapsetId = capsetId;
  if (m_Adapter->Ctrl().CreateCtx(m_CtxId, capsetId) != 0) return STATUS_INSUFFICIENT_RESOURCES;
  m_Created = true;
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAdapter::AllocationEscape(USHORT type, ULONG length, UCHAR* buf, SorvanDevice* device) {
  const char* me = "SorvanAdapter::Escape";
  static const ULONG kMinimum[7] = {8, 12, 32, 4, 0, 36, 8};
  ULONG minimum = kMinimum[type - 0x100];
  if (length < minimum) {
    SorvanPrint(2, "%s buffer too small %d, should be at least %d\n", me, length, minimum);
    return STATUS_INVALID_BUFFER_SIZE;
  }
  SorvanAllocationReference ref(this, rd32(buf + 4));
  SorvanAllocation* a = ref.Get();
  if (!a) {
    if (type == 0x102) {
      SorvanPrint(2, "%s invalid handle\n", me);
      return STATUS_INVALID_HANDLE;
    }
    SorvanPrint(2, type == 0x106 ? "%s invalid attach-wait handle\n" : type == 0x100 ? "%s ivalid handle\n" : "%s invalid handle\n", me);
    return STATUS_INVALID_PARAMETER;
  }
  PVOID process = device ? device->OwnerProcess() : PsGetCurrentProcess();
  HANDLE pid = device ? device->OwnerPid() : PsGetCurrentProcessId();
  switch (type) {
    case 0x100:
      SorvanPrint(5, "<---> %s res_id=%d\n", "SorvanAllocation::EscapeResourceInfo", a->ResourceId());
      wr32(buf + 8, a->ResourceId());
      return STATUS_SUCCESS;
    case 0x101:
      wr32(buf + 12, a->EscapeResourceBusy(rd32(buf + 8) != 0));
      return STATUS_SUCCESS;
    case 0x102:
      return a->EscapeResourceMapBlob(buf, process, pid, device ? device->ContextId() : 0);
    case 0x103:
      return a->EscapeResourceUnmapBlob(process, pid);
    case 0x105:
      return a->EscapeResourceSetScanoutBlob(buf);
    default: {  // 0x106
      if (!device) {
        SorvanPrint(2, "%s attach-wait without device context\n", me);
        return STATUS_INVALID_PARAMETER;
      }
      if (!((m_DriverFeatures >> kFeatureContextInit) & 1)) {
        SorvanPrint(2, "%s attach-wait requires negotiated CONTEXT_INIT\n", me);
        return STATUS_NOT_SUPPORTED;
      }
      if (!device->HasContext()) {
        SorvanPrint(2, "%s attach-wait before context creation ctx_id=0x%x\n", me, device->ContextId());
        return STATUS_DEVICE_NOT_READY;
      }
      if (device->CapsetId() != 4) {
        SorvanPrint(2, "%s attach-wait requires a Venus context ctx_id=0x%x capset=0x%x\n", me, device->ContextId(),
                    device->CapsetId());
        return STATUS_NOT_SUPPORTED;
      }
      NTSTATUS s = a->EnsureBlobCreated(device->ContextId());
      if (!NT_SUCCESS(s)) {
        SorvanPrint(2, "%s attach-wait blob create failed status=0x%x res_id=0x%x ctx_id=0x%x\n", me, s,
                    a->ResourceId(), device->ContextId());
        return s;
      }
      wr32(buf + 8, a->ResourceId());
      s = m_CtrlQueue.CtxResourceWait(VIRTIO_GPU_CMD_CTX_ATTACH_RESOURCE, device->ContextId(), a->ResourceId());
      if (!NT_SUCCESS(s))
        SorvanPrint(2, "%s attach-wait failed status=0x%x res_id=0x%x ctx_id=0x%x\n", me, s, a->ResourceId(),
                    device->ContextId());
      return s;
    }
  }
}

NTSTATUS SorvanAdapter::Escape(const DXGKARG_ESCAPE* args) {
  const char* me = "SorvanAdapter::Escape";
  SorvanPrint(4, "<---> %s Flags = %d\n", me, args->Flags);
  if (args->PrivateDriverDataSize < kMinBuffer || !args->pPrivateDriverData) {
    SorvanPrint(2, "%s buffer too small %u, should be at least %u\n", me, args->PrivateDriverDataSize, kMinBuffer);
    return STATUS_INVALID_BUFFER_SIZE;
  }
  auto* buf = static_cast<UCHAR*>(args->pPrivateDriverData);
  const UINT size = args->PrivateDriverDataSize;
  const USHORT type = static_cast<USHORT>(buf[0] | buf[1] << 8);
  const ULONG length = static_cast<ULONG>(buf[2] | buf[3] << 8);
  auto* device = static_cast<SorvanDevice*>(args->hDevice);
  auto needs = [&](ULONG minimum) {
    if (length >= minimum) return true;
    SorvanPrint(2, "%s buffer too small %d, should be at least %d\n", me, length, minimum);
    return false;
  };
  // Only the first `size` bytes are the caller's: a declared length past them reads nothing.
  auto fits = [&](ULONG end) { return end <= size; };
  switch (type) {
    case 0x000:
      CreateResolutionEvent();
      if (!needs(4)) return STATUS_INVALID_BUFFER_SIZE;
      wr32(buf + 4, m_Id);
      return STATUS_SUCCESS;
    case 0x001: {
      if (!needs(4)) return STATUS_INVALID_BUFFER_SIZE;
      USHORT w = 0, h = 0;
      m_VidPN.GetCustomMode(&w, &h);
      wr16(buf + 4, w);
      wr16(buf + 6, h);
      return STATUS_SUCCESS;
    }
    case 0x002: {
      if (!needs(20) || !fits(24)) return STATUS_INVALID_BUFFER_SIZE;
      ULONG id = rd32(buf + 4), version = rd32(buf + 8), want = rd32(buf + 12);
      void* dst = reinterpret_cast<void*>(static_cast<ULONG_PTR>(rd64(buf + 16)));
      if (id >= 64 || !((m_CapsetMask >> id) & 1)) {
        SorvanPrint(2, "%s capset id is not supported\n", me);
        return STATUS_INVALID_PARAMETER_1;
      }
      if (version > m_Capsets[id].maxVersion) {
        SorvanPrint(2, "%s capset version is too low\n", me);
        return STATUS_INVALID_PARAMETER_2;
      }
      SorvanBufEntry* b = nullptr;
      if (!m_CtrlQueue.AskCapset(&b, id, version, m_Capsets[id].maxSize)) return STATUS_INTERNAL_ERROR;
      ULONG n = want < m_Capsets[id].maxSize ? want : m_Capsets[id].maxSize;
      NTSTATUS s = SorvanHarnessCopyToUser(dst, static_cast<UCHAR*>(b->resp_buf) + sizeof(GPU_CTRL_HDR), n);
      m_CtrlQueue.ReleaseBuffer(b);
      return s;
    }
    case 0x100:
    case 0x101:
    case 0x102:
    case 0x103:
    case 0x105:
    case 0x106:
      return AllocationEscape(type, length, buf, device);
    case 0x200:
      if (!needs(4)) return STATUS_INVALID_BUFFER_SIZE;
      if (!device) {
        SorvanPrint(2, "%s no hDdevice(context) supplied\n", me);
        return STATUS_INVALID_PARAMETER;
      }
      device->Init(rd32(buf + 4));
      return STATUS_SUCCESS;
    case 0x300: {
      const char* sub = "SorvanAdapter::EscapeSubmit";
      if (length < 12) {
        SorvanPrint(2, "%s buffer too small %d, should be at least %d\n", sub, length, 12);
        return STATUS_INVALID_BUFFER_SIZE;
      }
      if (size < length + 40) {
        SorvanPrint(2, "%s escape size too small %d, should be at least %d\n", sub, size, length + 40);
        return STATUS_INVALID_BUFFER_SIZE;
      }
      ULONG cmdType = rd32(buf + 44), cmdSize = rd32(buf + 48);
      if (length < ULONGLONG{cmdSize} + 12) {
        SorvanPrint(2, "%s escape payload too small %d, need %d\n", sub, length, cmdSize + 12);
        return STATUS_INVALID_BUFFER_SIZE;
      }
      if (!device) {
        SorvanPrint(2, "%s NULL device\n", sub);
        return STATUS_INVALID_PARAMETER;
      }
      // The host runs a stream only on a context it made for this device.
      if (!device->HasContext()) {
        SorvanPrint(2, "%s submit before context creation ctx_id=0x%x\n", sub, device->ContextId());
        return STATUS_DEVICE_NOT_READY;
      }
      if (cmdType != 1) {
        SorvanPrint(2, "%s unsupported cmd_type=0x%x\n", sub, cmdType);
        return STATUS_INVALID_PARAMETER;
      }
      if (cmdSize == 0) {
        SorvanPrint(2, "%s invalid cmd_size=0\n", sub);
        return STATUS_INVALID_PARAMETER;
      }
      void* stream = SorvanAlloc(cmdSize);
      void** record = static_cast<void**>(SorvanAlloc(8));
      if (!stream || !record) {
        SorvanFree(stream);
        SorvanFree(record);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      RtlCopyMemory(stream, buf + 52, cmdSize);
      *record = stream;
      if (m_CtrlQueue.SubmitCommand(stream, cmdSize, device->ContextId(), submitDone, record, 0) != 0)
        SorvanFree(record);  // the queue gave the stream back to the pool already
      return STATUS_SUCCESS;
    }
    case 0x301:
      if (length < 4) return STATUS_INVALID_BUFFER_SIZE;
      wr32(buf + 4, 1);
      return STATUS_SUCCESS;
    default:
      SorvanPrint(2, "%s: invalid Escape type 0x%x\n", me, type);
      return STATUS_INVALID_PARAMETER;
  }
}
