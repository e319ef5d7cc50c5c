#pragma once
// The sheet that composes one send-key combination: an optional title, any of the four modifier
// keys and at most one other key. It previews the keys as they will be sent, checks the
// combination as it is edited (the model's own rules, and no other entry of the list with the
// same keys) and hands the finished combination to onDone. It writes nothing itself and keeps
// itself alive while it is shown.
//
// Main thread only.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "networking/SendKeys.h"
#include "platform/ui/Controls.h"
#include "tavrin/assistant/KeyedWindow.h"
#include "tavrin/settings/SettingsForm.h"

namespace tavrin {

class SendKeyComboSheet : public ui::NSObject {
 public:
  using Done = std::function<void(const vmnetd::SendKeyCombo&)>;
  static std::shared_ptr<SendKeyComboSheet> make(vmnetd::SendKeyCombo combo, bool isNew, vmnetd::SendKeyList list);

  std::shared_ptr<KeyedPanel> panel;
  vmnetd::SendKeyCombo combo;
  vmnetd::SendKeyList list;
  std::shared_ptr<ui::NSTextField> name, preview, error;
  // One box per modifier in the key table's order, with the key's name beside it.
  std::vector<std::pair<std::string, std::shared_ptr<ui::NSButton>>> modBoxes;
  // Item 0 is "Yok (yalnızca değiştirici)" with no key; the others carry a key's name.
  ValuedPopup<std::string> keyPopup;
  std::shared_ptr<ui::NSButton> ok, cancelButton;
  Done onDone;

  void present(const std::shared_ptr<ui::NSWindow>& window, Done done);
  vmnetd::SendKeyCombo currentCombo() const;
  void validate();
  void done();
  void cancel();
  // The sheets that are up; membership keeps a sheet alive.
  static std::set<std::shared_ptr<SendKeyComboSheet>>& liveSheets();
  // The key pop-up's title of a key: its name, or its display text with the name in brackets.
  static std::string keyItemTitle(const vmnetd::SendKey& key);
  // The pop-up's key groups, a separator between two: letters, other single characters,
  // function keys, the named keys.
  static int keyGroup(const std::string& name);

 private:
  SendKeyComboSheet() = default;
  void buildLayout();
  // Places the grid, the error (when it shows) and the buttons at the trailing edge, and fits
  // the panel to them, so the panel grows with a long error and keeps no room for a hidden one.
  void layoutContent();
  void loadCombo();
  std::shared_ptr<ui::NSView> grid_, buttons_, content_;
  void end(ui::NSModalResponse response);
};

}  // namespace tavrin
