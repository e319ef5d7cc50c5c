#pragma once
// The sheet that asks for the name of a clone: its OK button is enabled only for a name the
// validator accepts; `done` gets the trimmed name, or none when the user cancels, exactly once.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/library/VMBundle.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

namespace tavrin {

class CloneSheet : public std::enable_shared_from_this<CloneSheet> {
 public:
  using Validate = std::function<std::optional<std::string>(const std::string&)>;
  using Done = std::function<void(const std::optional<std::string>&)>;

  static std::shared_ptr<CloneSheet> make(const kelto::VMBundle& bundle, const std::string& suggestedName, Validate validate);

  void present(const std::shared_ptr<ui::NSWindow>& parent, Done done);
  void revalidate();
  void okPressed();
  void cancelPressed();

  const std::shared_ptr<ui::NSPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::NSTextField>& field() const { return field_; }
  const std::shared_ptr<ui::NSTextField>& error() const { return error_; }
  const std::shared_ptr<ui::NSButton>& ok() const { return ok_; }
  const std::shared_ptr<ui::NSTextField>& title() const { return title_; }
  const std::shared_ptr<ui::NSImageView>& icon() const { return icon_; }

 private:
  CloneSheet() = default;
  void end(std::optional<std::string> name);

  std::shared_ptr<ui::NSPanel> panel_;
  std::shared_ptr<ui::NSTextField> title_, note_, field_, error_;
  std::shared_ptr<ui::NSButton> ok_, cancel_;
  std::shared_ptr<ui::NSImageView> icon_;
  Validate validate_;
  Done done_;
  std::shared_ptr<CloneSheet> keepAlive_;
};

}  // namespace tavrin
