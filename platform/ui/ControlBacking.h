#pragma once
// How a control makes its widget and finds it again (internal to the controls' files).
#include <memory>

#include "platform/ui/Backing.h"
#include "platform/ui/View.h"

namespace ui {

template <class W>
std::unique_ptr<ViewBacking> controlBacking() {
  ensureQtApplication();
  auto* w = new W();
  // Controls handle their own input; the host event filter only shows it to the monitors.
  w->setProperty("keltoControl", true);
  return std::make_unique<ViewBacking>(w);
}

template <class W>
W* controlWidget(NSView& view) {
  return qobject_cast<W*>(view.backing().widget.data());
}

}  // namespace ui
