#pragma once
// Reading the X server's atoms and window properties over xcb, for the layers that talk to the
// window manager directly (bringing a program's windows forward, a window's desktop hints).
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace workspace::xcb {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
// An xcb reply, freed with the C allocator as the library asks.
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// The atom of `name`; XCB_ATOM_NONE when the server has none (with `onlyIfExists`) or on error.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name, bool onlyIfExists);

// A property of 32-bit items of the given type, at most `maxItems` of them; nothing when it is
// absent or of another shape (it comes from the window manager and other programs).
std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                uint32_t maxItems);

}  // namespace workspace::xcb
