/*
 * Turns a window's collection behaviour into X11 window-manager hints and reads the mouse buttons
 * straight from the server. Both start from Qt's own connection and do nothing without one. Hints
 * take one of two paths: before the map they are written as properties on the window, afterwards
 * they are sent to the root window as requests, since the manager then owns that state.
 */
#include "platform/ui/X11WindowHints.h"
#include "platform/workspace/XcbProperties.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace ui {

namespace {

constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

// Qt owns the connection, so it must not be closed here. Null without an application or on another
// platform plugin.
xcb_connection_t* connection() {
  auto* app = qGuiApp;
  if (!app || QGuiApplication::platformName() != "xcb") return nullptr;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

using workspace::xcb::Reply;

xcb_atom_t atom(xcb_connection_t* c, const char* name) { return workspace::xcb::internAtom(c, name, false); }

// None when the window's geometry cannot be read, for instance because it is gone.
xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t window) {
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  return g ? g->root : xcb_window_t(XCB_WINDOW_NONE);
}

std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  return workspace::xcb::cardinals(c, window, property, type, 64);
}

// A request to the manager about a mapped client (the hints' client message to the root).
void request(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, xcb_atom_t type, std::array<uint32_t, 5> data) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = window;
  e.type = type;
  std::copy(data.begin(), data.end(), e.data.data32);
  // The substructure masks on the root are what delivers the message to the window manager.
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&e));
}

}  // namespace

bool X11WindowHints::available() { return connection() != nullptr; }

void X11WindowHints::applyCollectionBehavior(QWidget* widget, NSWindowCollectionBehavior behavior, bool mapped) {
  xcb_connection_t* c = connection();
  if (!c || !widget) return;
  // winId() creates the native window if the widget has none yet, so there is something to put the
  // properties on before the map.
  const auto window = xcb_window_t(widget->winId());
  const xcb_window_t root = rootOf(c, window);
  if (!window || root == XCB_WINDOW_NONE) return;
  const xcb_atom_t netState = atom(c, "_NET_WM_STATE"), netDesktop = atom(c, "_NET_WM_DESKTOP");
  const struct {
    xcb_atom_t atom;
    bool wanted;
  } states[] = {
      {atom(c, "_NET_WM_STATE_STICKY"), (behavior & NSWindowCollection::canJoinAllSpaces) != 0},
      {atom(c, "_NET_WM_STATE_SKIP_PAGER"), (behavior & NSWindowCollection::transient) != 0},
      {atom(c, "_NET_WM_STATE_SKIP_TASKBAR"), (behavior & NSWindowCollection::ignoresCycle) != 0},
  };
  // Joining all spaces wins over moving to the active one. Left empty when neither is asked for or
  // the manager does not publish a current desktop.
  std::optional<uint32_t> desktop;
  if (behavior & NSWindowCollection::canJoinAllSpaces) {
    desktop = kAllDesktops;
  } else if (behavior & NSWindowCollection::moveToActiveSpace) {
    auto current = cardinals(c, root, atom(c, "_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
    if (!current.empty()) desktop = current.front();
  }
  if (mapped) {
    // The fields are the action (1 adds, 0 removes), the state's atom, no second state, and 1 for
    // a request from a normal application.
    for (const auto& s : states) request(c, root, window, netState, {s.wanted ? 1u : 0u, s.atom, 0, 1, 0});
    if (desktop) {
      request(c, root, window, netDesktop, {*desktop, 1, 0, 0, 0});
    } else {
      // Back from every desktop to the one shown now.
      auto was = cardinals(c, window, netDesktop, XCB_ATOM_CARDINAL);
      // Only a window that was on every desktop is moved; one on a particular desktop stays there.
      auto current = cardinals(c, root, atom(c, "_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
      if (!was.empty() && was.front() == kAllDesktops && !current.empty())
        request(c, root, window, netDesktop, {current.front(), 1, 0, 0, 0});
    }
  } else {
    // The state property keeps the atoms Qt puts there itself (it merges into it at the map).
    auto list = cardinals(c, window, netState, XCB_ATOM_ATOM);
    // Erasing first keeps an atom from being listed twice and drops it when it is no longer
    // wanted.
    for (const auto& s : states) {
      std::erase(list, s.atom);
      if (s.wanted) list.push_back(s.atom);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, netState, XCB_ATOM_ATOM, 32, uint32_t(list.size()), list.data());
    // Without a chosen desktop the property is removed, which leaves the choice to the manager.
    if (desktop)
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, netDesktop, XCB_ATOM_CARDINAL, 32, 1, &*desktop);
    else
      xcb_delete_property(c, window, netDesktop);
  }
  // Xcb buffers its output; without the flush the changes could wait until something else is sent.
  xcb_flush(c);
}

// Asks the server in a round trip, so it does not depend on events the program received. Left is
// bit 1, right 2 and middle 4: left and middle held together give 5. None when the query fails,
// which differs from 0 for no button held.
std::optional<uint32_t> X11WindowHints::pointerButtons() {
  xcb_connection_t* c = connection();
  if (!c) return std::nullopt;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return std::nullopt;
  Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr));
  if (!r) return std::nullopt;
  // X numbers the right button 3 and the middle one 2.
  return (r->mask & XCB_KEY_BUT_MASK_BUTTON_1 ? 1u : 0u) | (r->mask & XCB_KEY_BUT_MASK_BUTTON_3 ? 2u : 0u) |
         (r->mask & XCB_KEY_BUT_MASK_BUTTON_2 ? 4u : 0u);
}

}  // namespace ui
