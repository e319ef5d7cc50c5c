/*
 * Turns a guest's 2D request into an answer: execute2D picks the command from the first word, and
 * the handlers check length, ids and rectangles before they change the target. The state lives in
 * the Commands2DTarget, in its resource table and scan-out 0, so nothing is kept here between
 * calls. An error answer means the command was recognised and refused, while nullopt leaves the
 * request to the caller.
 */
#include "vmm/display/virtiogpu/Commands2D.h"

#include "vmm/gpu3d/GPUProtocol.h"

namespace davoz::gpu {

namespace {

Answer answer(uint32_t type) { return Answer{type, {}}; }

Answer displayInfo(const Commands2DTarget::DisplayInfo& info) {
  // The body starts zeroed, so each entry after the first reads as disabled with no size. Offsets
  // 8, 12 and 16 are the width, height and enabled flag of entry 0, whose x and y stay 0.
  std::vector<uint8_t> body(sizeof(DisplayOne) * maxScanouts, 0);
  putField<uint32_t>(body, 8, static_cast<uint32_t>(info.width));
  putField<uint32_t>(body, 12, static_cast<uint32_t>(info.height));
  putField<uint32_t>(body, 16, info.enabled ? 1 : 0);
  return Answer{OK_DISPLAY_INFO, std::move(body)};
}

Answer unref(std::span<const uint8_t> req, Commands2DTarget& t) {
  if (req.size() < sizeof(ResourceUnref)) return answer(ERR_UNSPEC);
  const uint32_t id = field<uint32_t>(req, 24);
  if (!t.resources2D().remove(id)) return answer(ERR_INVALID_RESOURCE_ID);
  // The resource is already gone from the table here, so the target's setScanout must not look up
  // the old id. An unknown id has returned above and leaves the scan-out as it was.
  if (t.scanoutResource() == id) t.setScanout(0, 0, 0, 0, 0);
  return answer(OK_NODATA);
}

Answer setScanout(std::span<const uint8_t> req, Commands2DTarget& t) {
  if (req.size() < sizeof(SetScanout)) return answer(ERR_UNSPEC);
  const uint32_t x = field<uint32_t>(req, 24), y = field<uint32_t>(req, 28);
  const uint32_t w = field<uint32_t>(req, 32), h = field<uint32_t>(req, 36);
  const uint32_t scanout = field<uint32_t>(req, 40), id = field<uint32_t>(req, 44);
  if (scanout != 0 || !t.displayInfo().enabled) return answer(ERR_INVALID_SCANOUT_ID);
  // Tested after the scan-out number, so a disable aimed at another scan-out is refused too. The
  // rectangle is not looked at.
  if (id == 0) {
    t.setScanout(0, 0, 0, 0, 0);
    return answer(OK_NODATA);
  }
  const Resource2D* r = t.resources2D().find(id);
  if (!r) return answer(ERR_INVALID_RESOURCE_ID);
  if (w == 0 || h == 0 || !r->contains(x, y, w, h)) return answer(ERR_INVALID_PARAMETER);
  t.setScanout(id, x, y, w, h);
  return answer(OK_NODATA);
}

Answer flush(std::span<const uint8_t> req, Commands2DTarget& t) {
  if (req.size() < sizeof(ResourceFlush)) return answer(ERR_UNSPEC);
  const uint32_t x = field<uint32_t>(req, 24), y = field<uint32_t>(req, 28);
  const uint32_t w = field<uint32_t>(req, 32), h = field<uint32_t>(req, 36);
  const uint32_t id = field<uint32_t>(req, 40);
  const Resource2D* r = t.resources2D().find(id);
  if (!r) return answer(ERR_INVALID_RESOURCE_ID);
  if (!r->contains(x, y, w, h)) return answer(ERR_INVALID_PARAMETER);
  // Passed on whether or not scan-out 0 shows this resource; the target compares the ids if it
  // needs to.
  t.flushed(id, x, y, w, h);
  return answer(OK_NODATA);
}

}  // namespace

std::optional<Answer> execute2D(std::span<const uint8_t> req, Commands2DTarget& t) {
  if (req.size() < sizeof(CtrlHeader)) return std::nullopt;
  switch (field<uint32_t>(req, 0)) {
    case GET_DISPLAY_INFO: return displayInfo(t.displayInfo());
    case RESOURCE_CREATE_2D: {
      // The table checks the length; the id is read only once it is known to be there.
      const bool taken = req.size() >= sizeof(ResourceCreate2D) && t.idTakenElsewhere(field<uint32_t>(req, 24));
      return answer(t.resources2D().create(req, taken));
    }
    case RESOURCE_UNREF: return unref(req, t);
    case SET_SCANOUT: return setScanout(req, t);
    case RESOURCE_FLUSH: return flush(req, t);
    case TRANSFER_TO_HOST_2D: {
      auto result = t.resources2D().transferToHost(req, t.guestMemory());
      if (result.copied) t.transferred(result.bytes);
      return answer(result.response);
    }
    case RESOURCE_ATTACH_BACKING: return answer(t.resources2D().attachBacking(req, t.guestMemory()));
    case RESOURCE_DETACH_BACKING: return answer(t.resources2D().detachBacking(req));
    default: return std::nullopt;
  }
}

}  // namespace davoz::gpu
