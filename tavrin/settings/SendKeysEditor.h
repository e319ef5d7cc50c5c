#pragma once
// The editor of the send-key list: a sheet with the combinations in a table (keys and title),
// add, remove, edit, restore-defaults and drag reordering, then Cancel or Save. Nothing is
// written until Save, which writes sendkeys.json atomically and tells every running runner to
// reload it with a distributed notification. An editor keeps itself alive while its sheet is up.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "networking/SendKeys.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/ui/TableView.h"
#include "tavrin/assistant/KeyedWindow.h"
#include "tavrin/settings/SendKeyComboSheet.h"

namespace tavrin {

class SendKeysEditor : public ui::NSObject, public ui::NSTableViewDataSource, public ui::NSTableViewDelegate {
 public:
  // `notifications`: where the change is posted (null: the session bus centre).
  static std::shared_ptr<SendKeysEditor> make(std::string url,
                                              notify::DistributedNotificationCenter* notifications = nullptr);

  std::shared_ptr<KeyedPanel> panel;
  vmnetd::SendKeyList list;
  std::string url;
  std::shared_ptr<ui::NSTableView> table;
  std::shared_ptr<ui::NSSegmentedControl> addRemove;
  std::shared_ptr<ui::NSButton> editButton, saveButton, restoreButton, cancelButton;
  std::shared_ptr<ui::NSTextField> note;
  std::function<void()> onClose;
  // The combination sheet last presented (for the demonstration and the tests).
  std::weak_ptr<SendKeyComboSheet> lastSheet;

  void present(const std::shared_ptr<ui::NSWindow>& window, std::function<void()> close);
  void select(int row);
  void addRemovePressed();
  void add();
  void removeSelected();
  void editSelected();
  void restoreDefaults();
  void save();
  void cancel();
  void updateButtons();

  // The "keys" cell: its symbol ("keyboard", or "exclamationmark.triangle" for an invalid item)
  // and tool tip (the item's problem).
  std::string keysSymbol(int row) const;
  std::string keysToolTip(int row) const;

  int numberOfRowsInTableView(ui::NSTableView&) override;
  std::string objectValueFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) override;
  // The "keys" cell's symbol before its text: orange for an invalid item, else secondary.
  std::shared_ptr<ui::NSImage> imageValueFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) override;
  // An empty title's dash in the tertiary label colour; titles in the label colour.
  std::optional<ui::NSColor> textColorFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) override;
  // The "keys" cell's tool tip: the item's problem, none for a valid item.
  std::string toolTipFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) override;
  // The keys in the monospaced system font of 12 points, medium; both columns truncate at the tail.
  std::optional<ui::NSFont> fontFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) override;
  std::optional<ui::NSLineBreakMode> lineBreakModeFor(ui::NSTableView&, const ui::NSTableColumn&, int) override {
    return ui::NSLineBreakMode::byTruncatingTail;
  }
  std::string pasteboardStringForRow(ui::NSTableView&, int row) override;
  bool acceptDrop(ui::NSTableView&, const std::string& text, int row) override;
  void tableViewSelectionDidChange(ui::NSTableView&) override { updateButtons(); }

  static std::set<std::shared_ptr<SendKeysEditor>>& liveEditors();
  static constexpr const char* dragType = "com.kelto.sendkey-row";
  static constexpr const char* infoNote =
      "VM penceresindeki Aygıtlar → Klavye Kısayolu Gönder menüsü ve araç çubuğundaki Klavye düğmesi bu listeyi "
      "gösterir.";

 private:
  SendKeysEditor() = default;
  void buildLayout();
  void end(ui::NSModalResponse response);
  notify::DistributedNotificationCenter* notifications_ = nullptr;
  std::string dragToken_;
};

}  // namespace tavrin
