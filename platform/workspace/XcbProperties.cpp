/*
 * Each function sends one request and waits for its reply in the same expression, so a call costs
 * a round trip to the server, and a failed request comes back as an empty result.
 */
#include "platform/workspace/XcbProperties.h"

#include <cstring>

namespace workspace::xcb {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name, bool onlyIfExists) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, onlyIfExists ? 1 : 0, uint16_t(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                uint32_t maxItems) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, maxItems), nullptr));
  if (!r || r->format != 32 || r->type != type) return {};
  const int bytes = xcb_get_property_value_length(r.get());
  if (bytes <= 0) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  // The length is in bytes: 12 bytes of 32-bit items give 3 values.
  return std::vector<uint32_t>(values, values + size_t(bytes) / 4);
}

}  // namespace workspace::xcb
