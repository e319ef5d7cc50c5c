#pragma once
// The host cursors that stand in for the guest's cursor kinds: the system's own shapes, the
// window-edge resize cursors, and the two that are drawn (the help arrow over the system arrow,
// and the up arrow). Drawn cursors are made once, on first use, and kept for the process.
//
// Main thread only.
#include <memory>

#include "platform/ui/Cursor.h"
#include "vmm/input/GuestCursorRules.h"

namespace pivla::HostCursors {

// The cursor for a shape.
std::shared_ptr<ui::NSCursor> cursor(davoz::MacCursorShape shape);
// The cursor a descriptor names; the help arrow's and the up arrow's are the ones `cursor` gives.
std::shared_ptr<ui::NSCursor> cursor(const davoz::CursorDescriptor& descriptor);

}  // namespace pivla::HostCursors
