#pragma once
// The building blocks of the settings pages: titled form sections of right-aligned captions and
// controls, notes, the page that stacks the sections, and the processor and memory popups.
//
// Main thread only.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/library/VMMemoryRange.h"
#include "platform/ui/Controls.h"

namespace tavrin {

using FormRow = std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>;

// The label column of every form section: the same on every section, so that the controls of a
// page stand on one line. A section whose widest control would then run past the page's
// content width (the configuration window's page less its insets) narrows its label column
// as far as its captions allow instead of cutting the control off.
inline constexpr double kFormPageWidth = 640, kFormPageInset = 24;
inline constexpr double kFormLabelWidth = 150;
inline constexpr double kFormContentWidth = kFormPageWidth - 2 * kFormPageInset;

// A popup whose items carry a value each (their tag or represented object).
template <typename T>
struct ValuedPopup {
  std::shared_ptr<ui::NSPopUpButton> popup = ui::NSPopUpButton::make();
  std::vector<T> values;
  void add(const std::string& title, T value) {
    popup->addItemWithTitle(title);
    values.push_back(std::move(value));
  }
  // A separator holds the empty value and is never selected.
  void addSeparator() {
    popup->addSeparatorItem();
    values.push_back(T{});
  }
  void clear() {
    popup->removeAllItems();
    values.clear();
  }
  // The item holding `value` is selected; none when no item holds it.
  bool select(const T& value) {
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i] == value) {
        popup->selectItemAtIndex(int(i));
        return true;
      }
    popup->selectItemAtIndex(-1);
    return false;
  }
  const T* selected() const {
    int i = popup->indexOfSelectedItem();
    return i >= 0 && i < int(values.size()) ? &values[size_t(i)] : nullptr;
  }
};

// "1" to "8", tags 1 to 8, the given count selected.
ValuedPopup<int64_t> makeCPUPopup(int64_t selected);
// The sizes `range` offers (those of the new-VM assistant) plus the given size, ascending,
// "<n> GB" for whole GiB else "<n> MB".
ValuedPopup<int64_t> makeMemoryPopup(int64_t selectedMB, const kelto::VMMemoryRange& range);

std::shared_ptr<ui::NSTextField> makeNoteLabel(const std::string& text);
// A value the user reads and may copy but does not edit (the pages' information and status
// values): grey, shortened in the middle beyond 420 points, selectable with the mouse.
std::shared_ptr<ui::NSTextField> readOnlyLabel(const std::string& text);
// A note with a system symbol before it, both hanging from the top; a symbol the system does
// not know leaves its place empty.
std::shared_ptr<ui::NSView> makeInfoNote(const std::string& text, const std::string& symbol);
// A section: its bold title (when given) above a caption grid.
std::shared_ptr<ui::NSView> makeFormSection(const std::string& title, const std::vector<FormRow>& rows);
// The sections top to bottom, a separator between two.
std::shared_ptr<ui::NSView> makeFormPage(const std::vector<std::shared_ptr<ui::NSView>>& sections);

}  // namespace tavrin
