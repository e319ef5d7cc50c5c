#pragma once
// The sheet that names a snapshot and holds its notes: before a snapshot is taken (take mode)
// or to change an existing one (edit mode). It checks the input with the library's naming
// rules, shows problems under the fields and hands the trimmed name and the notes to onDone.
// It stores nothing itself and keeps itself alive while it is shown.
//
// The notes are a multi-line text view: Return there starts a new line and Command-Return
// confirms; elsewhere in the sheet Return confirms.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/library/SnapshotDates.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TextView.h"
#include "tavrin/assistant/AssistantViews.h"
#include "tavrin/assistant/KeyedWindow.h"

namespace tavrin {

class SnapshotPropertiesSheet : public ui::NSObject {
 public:
  enum class Mode { take, edit };
  enum class Field { name, notes };
  using Done = std::function<void(const std::string& name, const std::string& notes)>;

  static std::shared_ptr<SnapshotPropertiesSheet> make(Mode mode, const std::string& name, const std::string& notes,
                                                       std::optional<kelto::SnapshotTime> date, Done onDone);

  Mode mode() const { return mode_; }
  Field initialFocus = Field::name;
  std::shared_ptr<KeyedPanel> panel;
  std::shared_ptr<ui::NSTextField> headerLabel, nameField;
  std::shared_ptr<ui::NSTextView> notesView;
  std::shared_ptr<InlineIssueView> nameIssue, notesIssue;
  std::shared_ptr<ui::NSButton> okButton, cancelButton;
  std::shared_ptr<ui::NSTextField> dateCaption, dateLabel, hintLabel;
  std::shared_ptr<SnapshotPropertiesSheet> retainSelf;

  void present(const std::shared_ptr<ui::NSWindow>& window);
  void validate();
  void ok();
  void cancel();

 private:
  SnapshotPropertiesSheet() = default;
  void end();
  Mode mode_ = Mode::take;
  Done onDone_;
};

}  // namespace tavrin
