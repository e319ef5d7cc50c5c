/*
 * Takes a request for a VM on an existing disk to a refusal, an empty completion or a conversion
 * with a progress sheet. confirm classifies the disk and asks; present shows the panel and runs
 * request.create on a background queue; finish closes the panel on the main thread and hands over
 * the outcome. Worker and sheet share State under its mutex: progress numbers reach the sheet
 * through it, and the cancelled flag travels back. From present to finish the sheet owns itself
 * through keepAlive.
 */
#include "tavrin/assistant/DiskConvertSheet.h"

#include <filesystem>

#include "core/creation/DiskImportError.h"
#include "core/creation/ExistingDiskImport.h"
#include "core/library/KeltoCoreError.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Alert.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

namespace {
std::function<void(const std::shared_ptr<DiskConvertSheet>&)>& presentObserver() {
  static std::function<void(const std::shared_ptr<DiskConvertSheet>&)> observer;
  return observer;
}
std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }
}  // namespace

void DiskConvertSheet::setPresentObserver(std::function<void(const std::shared_ptr<DiskConvertSheet>&)> observer) {
  presentObserver() = std::move(observer);
}

// The error is rethrown to learn its type. The two kelto types are tried before std::exception
// because their text comes from description(), and a base class handler placed first would take
// any type derived from it.
std::string DiskConvertSheet::Result::errorDescription() const {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const kelto::KeltoCoreError& e) {
    return e.description();
  } catch (const kelto::DiskImportError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Bilinmeyen hata";
  }
}

// The completion runs before this call returns when the disk is refused or used in place, and on a
// later turn otherwise, so callers must be ready for both.
void DiskConvertSheet::confirm(const kelto::NewVMRequest& request, const kelto::VMStore& store,
                               const std::shared_ptr<ui::NSWindow>& window, Completion completion) {
  if (request.source.kind != kelto::NewVMSource::Kind::existingDisk) return;
  std::string url = request.source.path;
  auto decision = kelto::ExistingDiskImport::classify(url);
  if (decision.kind == kelto::ExistingDiskDecision::Case::refuse) {
    completion(Result{std::nullopt, std::make_exception_ptr(kelto::KeltoCoreError(decision.message))});
    return;
  }
  if (decision.kind == kelto::ExistingDiskDecision::Case::useInPlace) {
    completion(std::nullopt);
    return;
  }
  std::string formatTitle(kelto::title(decision.format));
  auto alert = ui::NSAlert::make();
  alert->messageText = formatTitle + " diski çevrilsin mi?";
  alert->informativeText = "\"" + lastComponent(url) + "\", \"" + trimBlanks(request.name) +
                           "\" VM paketinin içine ham diske (" + binaryByteCount(decision.virtualSize) +
                           " sanal, seyrek) " +
                           "çevrilecek. Bu, diskin büyüklüğüne göre birkaç dakika sürebilir; özgün dosyaya dokunulmaz." +
                           nvramNote(url);
  alert->addButtonWithTitle("Çevir ve Oluştur");
  alert->addButtonWithTitle("Vazgeç");
  alert->beginSheetModalForWindow(window, [=](ui::NSModalResponse code) {
    if (code != ui::NSAlertFirstButtonReturn) {
      completion(std::nullopt);
      return;
    }
    // On the next turn, so the alert sheet is gone before the progress sheet comes.
    runloop::DispatchQueue::main()->async([=] {
      auto sheet = make(formatTitle + " → ham disk çevriliyor…", lastComponent(url));
      sheet->present(request, store, window, completion);
    });
  });
}

// Three outcomes: no variable store found gives no text; one found without a url is announced as
// left behind, with its note or else its origin as the reason; one with a url is announced as
// carried over if compatible.
std::string DiskConvertSheet::nvramNote(const std::string& sourceURL) {
  auto location = kelto::EFIVarsImport::locate(sourceURL);
  if (!location) return {};
  if (!location->url)
    return "\n\nUEFI NVRAM taşınmayacak (" + location->note.value_or(location->origin) +
           "); VM yeni NVRAM ile açılır, Windows diski " + "yine de \\EFI\\BOOT\\BOOTAA64.EFI üzerinden açılır.";
  return "\n\nUEFI NVRAM (" + location->origin + ") uyumluysa önyükleme girdileriyle birlikte taşınacak.";
}

std::shared_ptr<DiskConvertSheet> DiskConvertSheet::make(const std::string& title, const std::string& subtitle) {
  auto s = std::shared_ptr<DiskConvertSheet>(new DiskConvertSheet());
  s->bar = ui::NSProgressIndicator::make();
  s->bar->setIndeterminate(false);
  s->bar->minValue = 0;
  s->bar->maxValue = 1;
  s->bar->setDoubleValue(0);
  s->bar->setFrameSize(CGSize{400, 16});
  s->detail = label("Hazırlanıyor…", ui::NSFont::monospacedDigitSystemFontOfSize(11));
  s->detail->setTextColor(SystemColor::secondaryLabel);
  s->detail->setFrameSize(CGSize{300, 18});
  s->cancelButton = ui::NSButton::make("İptal", "cancel:");
  s->cancelButton->target = std::weak_ptr<ui::NSObject>(s);
  s->cancelButton->setFrameSize(CGSize{84, 28});
  // The handler is stored in the sheet itself, so a strong capture would keep the sheet alive for
  // good.
  std::weak_ptr<DiskConvertSheet> weak = s;
  s->setActionHandler("cancel:", [weak](ui::NSObject*) { if (auto sheet = weak.lock()) sheet->cancel(); });
  s->panel = KeyedPanel::make(CGRect(0, 0, 440, 150), ui::NSWindowStyle::titled);
  // Escape goes through the same button, so once cancel() has disabled it a further Escape only
  // beeps.
  s->panel->keys.add(s->cancelButton, KeyEquivalent::escapeKey);
  s->titleLabel = label(title, ui::NSFont::boldSystemFontOfSize(13), 400);
  s->subtitleLabel = label(subtitle, ui::NSFont::systemFontOfSize(11), 400, ui::NSLineBreakMode::byTruncatingMiddle);
  s->subtitleLabel->setTextColor(SystemColor::secondaryLabel);
  auto bottom = ui::NSView::make(CGRect(0, 0, 400, 28));
  s->detail->setFrameOrigin({0, 5});
  s->cancelButton->setFrameOrigin({400 - 84, 0});
  bottom->addSubview(s->detail);
  bottom->addSubview(s->cancelButton);
  auto content = column({s->titleLabel, s->subtitleLabel, s->bar, bottom}, 10, 20);
  s->panel->setFrame(s->panel->frameRectForContentRect(CGRect(0, 0, 440, content->frame().height())));
  content->setFrameSize(CGSize{440, content->frame().height()});
  s->panel->setContentView(content);
  return s;
}

void DiskConvertSheet::present(const kelto::NewVMRequest& request, const kelto::VMStore& store,
                               const std::shared_ptr<ui::NSWindow>& window, Completion completion) {
  auto self = std::static_pointer_cast<DiskConvertSheet>(shared_from_this());
  // The work item holds just a weak reference, so this cycle is what keeps the sheet alive until
  // finish breaks it.
  keepAlive = self;
  window->beginSheet(panel);
  if (presentObserver()) presentObserver()(self);
  std::weak_ptr<DiskConvertSheet> weak = self;
  auto state = this->state;
  runloop::DispatchQueue::global(base::QoS::userInitiated)->async([=] {
    std::optional<kelto::EFIVarsImportReport> report;
    auto progress = [state, weak](uint64_t done, uint64_t total) {
      bool queue = false;
      {
        // The guard must end with this block: the mutex is not recursive and is taken again below
        // for the return value.
        std::lock_guard<std::mutex> guard(state->lock);
        state->done = done;
        state->total = total;
        // At most one update waits on the main queue. If three chunks report before it runs, the
        // first queues it, the others just overwrite done and total, and the sheet shows the
        // third.
        if (!state->pending) state->pending = queue = true;
      }
      if (queue)
        runloop::DispatchQueue::main()->async([state, weak] {
          auto sheet = weak.lock();
          if (!sheet) return;
          uint64_t d, t;
          {
            std::lock_guard<std::mutex> guard(state->lock);
            // Cleared under the same lock that copies the numbers, so a report arriving afterwards
            // queues a new update and the last values are not lost.
            state->pending = false;
            d = state->done;
            t = state->total;
          }
          sheet->showProgress(d, t);
        });
      // Returning false is how a cancel reaches the conversion, so it can take effect no sooner
      // than the next progress call.
      std::lock_guard<std::mutex> guard(state->lock);
      return !state->cancelled;
    };
    std::optional<Result> result;
    try {
      auto bundle = request.create(store, progress, std::nullopt,
                                   [&report](const kelto::EFIVarsImportReport& r) { report = r; });
      result = Result{bundle, nullptr};
    } catch (const kelto::DiskImportError& e) {
      bool cancelled;
      {
        std::lock_guard<std::mutex> guard(state->lock);
        cancelled = state->cancelled;
      }
      // The flag is checked besides the error kind, because a failure that follows a cancel may be
      // of another kind and stays silent too.
      if (e.kind() != kelto::DiskImportError::Kind::cancelled && !cancelled)
        result = Result{std::nullopt, std::current_exception()};
    } catch (...) {
      std::lock_guard<std::mutex> guard(state->lock);
      if (!state->cancelled) result = Result{std::nullopt, std::current_exception()};
    }
    runloop::DispatchQueue::main()->async([=] {
      if (auto sheet = weak.lock())
        sheet->finish(result, report, window, completion);
      else
        completion(result);
    });
  });
}

void DiskConvertSheet::showProgress(uint64_t done, uint64_t total) {
  {
    std::lock_guard<std::mutex> guard(state->lock);
    // An update queued before the cancel may still arrive; it must not overwrite the cancelling
    // text.
    if (state->cancelled) return;
  }
  if (total == 0) return;
  // With 1.5 GB of 6 GB done the fraction is 0.25 and the text ends in "(%25)"; the percentage is
  // cut, not rounded.
  double fraction = double(done) / double(total);
  bar->setDoubleValue(fraction);
  detail->setStringValue(binaryByteCount(done) + " / " + binaryByteCount(total) + "  (%" +
                         std::to_string(int(fraction * 100)) + ")");
}

// Sets the flag and leaves the panel open; the panel closes in finish, once the worker has
// returned.
void DiskConvertSheet::cancel() {
  {
    std::lock_guard<std::mutex> guard(state->lock);
    state->cancelled = true;
  }
  cancelButton->setEnabled(false);
  detail->setStringValue("İptal ediliyor…");
}

void DiskConvertSheet::finish(std::optional<Result> result, std::optional<kelto::EFIVarsImportReport> report,
                              const std::shared_ptr<ui::NSWindow>& window, const Completion& completion) {
  window->endSheet(panel);
  auto self = keepAlive;  // lives to the end of this call
  keepAlive.reset();
  bool success = result && result->succeeded();
  completion(result);
  if (success)
    runloop::DispatchQueue::main()->async([report, window] { showNVRAMReport(report, window); });
}

void DiskConvertSheet::showNVRAMReport(const std::optional<kelto::EFIVarsImportReport>& report,
                                       const std::shared_ptr<ui::NSWindow>& window) {
  if (!report) return;
  using Outcome = kelto::EFIVarsImportReport::Outcome;
  bool fresh = report->outcome == Outcome::fresh;
  // Silent in two cases: a fresh store when there was no source to carry over, and a carried store
  // without warnings.
  if (fresh ? !report->source : report->warnings.empty()) return;
  auto alert = ui::NSAlert::make();
  alert->alertStyle = fresh ? ui::NSAlertStyle::warning : ui::NSAlertStyle::informational;
  alert->messageText = fresh ? "UEFI NVRAM taşınamadı" : "UEFI NVRAM taşındı";
  std::string text = report->message;
  for (auto& w : report->warnings) text += "\n\n" + w;
  alert->informativeText = text;
  // The completion ran first and may have closed the window; the alert then runs on its own.
  if (window && window->isVisible())
    alert->beginSheetModalForWindow(window, nullptr);
  else
    alert->runModal();
}

}  // namespace tavrin
