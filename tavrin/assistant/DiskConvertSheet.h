#pragma once
// The confirmation and progress sheets of a new VM built from a qcow2, VHDX or Parallels disk:
// an alert sheet on the assistant's window asks first, then a small progress sheet shows the
// conversion into a sparse raw disk inside the new bundle, which runs on a background queue and
// can be cancelled. The outcome goes to one completion; a report on the UEFI variable store may
// follow. The source disk is never modified.
//
// Threads: everything here runs on the main thread except the conversion work item; the only
// data the two share is State, under its mutex, which is never held while calling out.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/creation/NewVMRequest.h"
#include "core/creation/UEFIVariableImport.h"
#include "core/library/VMStore.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"
#include "tavrin/assistant/KeyedWindow.h"

namespace tavrin {

class DiskConvertSheet : public ui::NSObject {
 public:
  // A created bundle or the error to show. The completion gets none when nothing was created
  // and nothing is to be reported (declined, cancelled, or no conversion needed).
  struct Result {
    std::optional<kelto::VMBundle> bundle;
    std::exception_ptr error;
    bool succeeded() const { return bundle.has_value(); }
    // The error's Turkish text.
    std::string errorDescription() const;
  };
  using Completion = std::function<void(std::optional<Result>)>;

  struct State {
    std::mutex lock;
    bool cancelled = false;
    uint64_t done = 0;
    uint64_t total = 0;
    bool pending = false;
  };

  // The entry point; the completion runs exactly once, on the main thread, for every request
  // whose source is an existing disk. Any other request is ignored.
  static void confirm(const kelto::NewVMRequest& request, const kelto::VMStore& store,
                      const std::shared_ptr<ui::NSWindow>& window, Completion completion);
  static std::shared_ptr<DiskConvertSheet> make(const std::string& title, const std::string& subtitle);
  static std::string nvramNote(const std::string& sourceURL);

  void present(const kelto::NewVMRequest& request, const kelto::VMStore& store,
               const std::shared_ptr<ui::NSWindow>& window, Completion completion);
  void cancel();
  void showProgress(uint64_t done, uint64_t total);
  static void showNVRAMReport(const std::optional<kelto::EFIVarsImportReport>& report,
                              const std::shared_ptr<ui::NSWindow>& window);

  std::shared_ptr<KeyedPanel> panel;
  std::shared_ptr<ui::NSProgressIndicator> bar;
  std::shared_ptr<ui::NSTextField> titleLabel, subtitleLabel, detail;
  std::shared_ptr<ui::NSButton> cancelButton;
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<DiskConvertSheet> keepAlive;

  // Told about every sheet as it is presented (tests and screen captures watch the sheet).
  static void setPresentObserver(std::function<void(const std::shared_ptr<DiskConvertSheet>&)> observer);

 private:
  DiskConvertSheet() = default;
  void finish(std::optional<Result> result, std::optional<kelto::EFIVarsImportReport> report,
              const std::shared_ptr<ui::NSWindow>& window, const Completion& completion);
};

}  // namespace tavrin
