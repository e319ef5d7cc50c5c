/*
 * Drives a five-step wizard window from stored state to a finished request. make() fills the
 * state, then buildWindow() lays out the fixed frame and showStep() swaps the page inside it.
 * Moving on goes through next(), which runs validate() for the current step and then either shows
 * the following page or hands makeRequest()'s result to onCreate. refreshValidation() uses the
 * same validate() to enable the next button and to choose the footer's error text. It uses
 * nextButton and errorLabel without testing them, so nothing that revalidates may run before
 * buildWindow().
 */
#include "tavrin/assistant/NewVMAssistant.h"

#include <cstdlib>
#include <filesystem>

#include "base/PathRules.h"
#include "core/creation/NewVMValidation.h"
#include "core/library/ResourceLocator.h"
#include "networking/NetdProtocol.h"
#include "platform/ui/KeyEquivalent.h"
#include "platform/ui/VisualEffectView.h"
#include "tavrin/assistant/ColumnView.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

using kelto::ValidationIssue;

namespace {
// The window's size and the footer's height in points. buildWindow() derives its other positions
// from these and from the step indicator's own height.
constexpr double kWidth = 760, kHeight = 590, kFooter = 60;

struct StepText {
  const char* word;
  const char* title;
  const char* subtitle;
};
// Indexed by the integer value of Step, so the rows must stay in the enum's order. A new step
// needs a row here, a higher limit in stepFromRaw(), a word in buildWindow()'s indicator and a
// case in showStep().
const StepText kSteps[] = {
    {"Kaynak", "Yeni Sanal Makine Oluştur",
     "Kurulum kaynağını seçin: bir ISO görüntüsü, boş bir disk ya da var olan bir disk."},
    {"Ad ve Konum", "Ad ve Konum", "Sanal makineye bir ad verin ve dosyalarının nerede duracağını seçin."},
    {"Kaynaklar", "Bu VM'yi ne için kullanacaksınız?",
     "Bir profil seçin; işlemci ve bellek bu Mac'e göre ayarlanır. İsterseniz değiştirebilirsiniz."},
    {"Seçenekler", "Kurulum Seçenekleri", "Kurulumun nasıl yapılacağını ve VM'nin ne zaman başlayacağını seçin."},
    {"Özet", "Hazır", "Ayarları gözden geçirin ve sanal makineyi oluşturun."},
};
}  // namespace

// The checked way from a number to a Step: 4 gives summary, while -1 and 5 give nothing. The text
// lookups below index kSteps without a check, so a Step built by a bare cast must already be in
// range.
std::optional<NewVMAssistant::Step> NewVMAssistant::stepFromRaw(int raw) {
  if (raw < 0 || raw > 4) return std::nullopt;
  return Step(raw);
}
std::string NewVMAssistant::indicatorWord(Step s) { return kSteps[int(s)].word; }
std::string NewVMAssistant::pageTitle(Step s) { return kSteps[int(s)].title; }
std::string NewVMAssistant::pageSubtitle(Step s) { return kSteps[int(s)].subtitle; }

const std::vector<NewVMAssistant::SourceKind>& NewVMAssistant::allSourceKinds() {
  static const std::vector<SourceKind> all{SourceKind::iso, SourceKind::blank, SourceKind::disk};
  return all;
}

NewVMAssistant::NewVMAssistant(kelto::VMStore store)
    : netdSocketPath(vmnetd::NetdProtocol::socketPath), store_(std::move(store)) {}

// Works once a shared_ptr owns the assistant; called from the constructor, shared_from_this()
// would throw. That is why make() calls buildWindow() after construction.
std::weak_ptr<NewVMAssistant> NewVMAssistant::weakSelf() {
  return std::static_pointer_cast<NewVMAssistant>(shared_from_this());
}

std::shared_ptr<NewVMAssistant> NewVMAssistant::make(kelto::VMStore store, std::optional<std::string> setupISO,
                                                     std::optional<std::string> toolsISO, kelto::HostResources host,
                                                     std::vector<std::string> detectedISOs) {
  // The order below matters. host must be set before applyPreset(), which clamps processors and
  // memory to it. applyPreset() touches no view, so it can run before buildWindow(), whereas
  // presetChosen() could not, because it revalidates.
  auto a = std::shared_ptr<NewVMAssistant>(new NewVMAssistant(std::move(store)));
  a->host = host;
  a->setupISO = std::move(setupISO);
  a->toolsISO = std::move(toolsISO);
  a->detectedISOs = std::move(detectedISOs);
  // The first detected image is preselected by writing the field directly; setISO() would
  // revalidate, and the next button does not exist yet.
  if (!a->detectedISOs.empty()) a->isoURL = a->detectedISOs.front();
  a->autoInstall = a->setupISO.has_value();
  a->attachTools = a->toolsISO.has_value();
  a->applyPreset(kelto::VMPreset::productivity);
  a->buildWindow();
  a->showStep(Step::source);
  a->window_->center();
  return a;
}

// The window's delegate and the buttons' targets are given weak pointers, so the caller has to
// keep the returned pointer for the assistant to go on working.
std::shared_ptr<NewVMAssistant> NewVMAssistant::show(kelto::VMStore store) {
  auto locator = kelto::ResourceLocator::current();
  auto isos = kelto::detectISOs(base::paths::homeFolder() + "/Downloads");
  auto a = make(std::move(store), locator.setupISO(), locator.toolsISO(), kelto::HostResources::current(), isos);
  a->showWindow();
  return a;
}

void NewVMAssistant::showWindow() { window_->makeKeyAndOrderFront(); }

// Filled on the first call and kept for the assistant's lifetime, so the name check does not list
// the store again on every keystroke. A VM added to the store later does not appear in this set.
const std::set<std::string>& NewVMAssistant::existingNames() {
  if (!existingNames_) {
    existingNames_.emplace();
    for (auto& b : store_.list()) existingNames_->insert(b.config.name);
  }
  return *existingNames_;
}

// The one place that writes diskURL_, so that diskDecision_ always describes the current path.
// Clearing the path clears the classification too; validate() and makeRequest() rely on the pair
// matching.
void NewVMAssistant::setDiskURL(std::optional<std::string> url) {
  diskURL_ = std::move(url);
  if (diskURL_)
    diskDecision_ = kelto::ExistingDiskImport::classify(*diskURL_);
  else
    diskDecision_.reset();
}

// --- Window ------------------------------------------------------------------------------

void NewVMAssistant::buildWindow() {
  window_ = KeyedWindow::make(CGRect(0, 0, kWidth, kHeight), ui::NSWindowStyle::titled | ui::NSWindowStyle::closable |
                                                                 ui::NSWindowStyle::fullSizeContentView);
  window_->setTitle("Yeni Sanal Makine Sihirbazı");
  // The step indicator and the page title say where the user is: the title bar shows no title
  // of its own over the content that reaches under it.
  window_->setTitlebarAppearsTransparent(true);
  window_->setTitleVisibility(ui::NSWindowTitleVisibility::hidden);
  // window_ owns the window through a shared pointer, so closing must not release it as well.
  window_->isReleasedWhenClosed = false;
  window_->autorecalculatesKeyViewLoop = true;
  window_->setDelegate(weakSelf());
  auto self = weakSelf();
  // The handlers hold the assistant weakly. A strong pointer stored in its own handler table would
  // keep it alive for good.
  setActionHandler("next:", [self](ui::NSObject*) { if (auto s = self.lock()) s->next(); });
  setActionHandler("back:", [self](ui::NSObject*) { if (auto s = self.lock()) s->back(); });
  setActionHandler("cancel:", [self](ui::NSObject*) { if (auto s = self.lock()) s->cancel(); });

  // The window background material behind the window, following the window's active state.
  auto content = ui::NSVisualEffectView::make(CGRect(0, 0, kWidth, kHeight));
  content->setMaterial(ui::NSVisualEffectMaterial::windowBackground);
  content->setBlendingMode(ui::NSVisualEffectBlendingMode::behindWindow);
  window_->setContentView(content);

  // The words must follow the order of Step, because showStep() passes the step's integer value to
  // setCurrent().
  stepIndicator = StepIndicatorView::make({"Kaynak", "Ad ve Konum", "Kaynaklar", "Seçenekler", "Özet"});
  stepIndicator->setFrameOrigin({32, kHeight - 40 - stepIndicator->frame().height()});
  content->addSubview(stepIndicator);
  // y is the lower edge of what has been placed so far and moves down the window, whose origin is
  // at the bottom left. With an indicator 30 high, its bottom is at 520 and y starts at 504; after
  // the separator it is 487, after the title 455, after the subtitle 417.
  double y = stepIndicator->frame().minY() - 16;
  auto separator = ui::NSView::make(CGRect(32, y - 1, kWidth - 64, 1));
  separator->setWantsLayer(true);
  separator->layer()->backgroundColor = SystemColor::separator;
  content->addSubview(separator);
  y -= 1 + 16;
  titleLabel = label("", ui::NSFont::boldSystemFontOfSize(22));
  titleLabel->setFrame(CGRect(32, y - 28, kWidth - 64, 28));
  content->addSubview(titleLabel);
  y -= 28 + 4;
  subtitleLabel = label("", ui::NSFont::systemFontOfSize(13));
  subtitleLabel->setTextColor(SystemColor::secondaryLabel);
  subtitleLabel->setFrame(CGRect(32, y - 18, kWidth - 64, 18));
  content->addSubview(subtitleLabel);
  y -= 18 + 20;
  // The container takes what is left between the subtitle and the footer. With y at 417 it starts
  // at 76 and is 341 high.
  container = ui::NSView::make(CGRect(32, kFooter + 16, kWidth - 64, y - kFooter - 16));
  content->addSubview(container);

  auto footer = ui::NSVisualEffectView::make(CGRect(0, 0, kWidth, kFooter));
  footer->setMaterial(ui::NSVisualEffectMaterial::titlebar);
  footer->setBlendingMode(ui::NSVisualEffectBlendingMode::withinWindow);
  content->addSubview(footer);
  auto footerLine = ui::NSView::make(CGRect(0, kFooter - 1, kWidth, 1));
  footerLine->setWantsLayer(true);
  footerLine->layer()->backgroundColor = SystemColor::separator;
  footer->addSubview(footerLine);

  cancelButton = ui::NSButton::make("Vazgeç", "cancel:");
  cancelButton->target = weakSelf();
  cancelButton->setFrame(CGRect(20, 14, 90, 32));
  window_->keys.add(cancelButton, KeyEquivalent::escapeKey);
  nextButton = ui::NSButton::make("Devam", "next:");
  nextButton->target = weakSelf();
  nextButton->setFrame(CGRect(kWidth - 20 - 110, 14, 110, 32));
  window_->keys.add(nextButton, KeyEquivalent::returnKey);
  backButton = ui::NSButton::make("Geri", "back:");
  backButton->target = weakSelf();
  backButton->setToolTip("Önceki adım (" + ui::shortcutText("[") + ")");
  // Placed from the next button's left edge: that button starts at 760 - 20 - 110 = 630, so this
  // one starts at 630 - 10 - 90 = 530.
  backButton->setFrame(CGRect(nextButton->frame().minX() - 10 - 90, 14, 90, 32));
  window_->keys.add(backButton, "[", ui::NSEventModifierFlag::command);
  errorLabel = label("", ui::NSFont::systemFontOfSize(11), 0, ui::NSLineBreakMode::byTruncatingTail);
  errorLabel->setTextColor(SystemColor::systemRed);
  // Fills the gap between the cancel and back buttons, 14 points clear of both: from 110 + 14 =
  // 124 to 530 - 14 = 516, a width of 392. A longer message is cut at its tail.
  errorLabel->setFrame(CGRect(cancelButton->frame().maxX() + 14, 21, backButton->frame().minX() - 14 -
                                                                       (cancelButton->frame().maxX() + 14), 18));
  for (auto& b : {cancelButton, backButton, nextButton}) b->setControlSize(ui::NSControlSize::large);
  for (auto& v : std::vector<std::shared_ptr<ui::NSView>>{cancelButton, errorLabel, backButton, nextButton})
    footer->addSubview(v);
}

// --- Steps -------------------------------------------------------------------------------

void NewVMAssistant::showStep(Step s) {
  // Set first, because validate(), reached through refreshValidation() below, chooses its checks
  // by this field.
  step = s;
  // The old page may be the target of the event being handled (a tile's click rebuilds the page
  // it sits on): it stays alive until the next page change.
  retiredPage_ = container->subviews();
  while (!container->subviews().empty()) container->subviews().back()->removeFromSuperview();
  // These references are dropped before the new page is built. validate() and the input handlers
  // test them for null to learn which controls are on screen; one left over would be updated out
  // of sight, and its old message could hide the footer's text in refreshValidation().
  sourceTiles.clear();
  presetTiles.clear();
  optionCards.clear();
  summaryRows.clear();
  isoPopup.reset();
  isoPopupURLs.clear();
  chooseButton.reset();
  dropZone.reset();
  sourcePathLabel.reset();
  sourceIssue.reset();
  nameField.reset();
  nameIssue.reset();
  bundleLabel.reset();
  freeLabel.reset();
  diskLocationPopup.reset();
  cpuPopup.reset();
  memPopup.reset();
  networkPopup.reset();
  cpuIssue.reset();
  memIssue.reset();
  diskIssue.reset();
  diskField.reset();
  diskStepper.reset();
  networkIssue.reset();
  summaryIcon.reset();

  stepIndicator->setCurrent(int(s));
  titleLabel->setStringValue(pageTitle(s));
  subtitleLabel->setStringValue(pageSubtitle(s));
  window_->setTitle("Yeni Sanal Makine Sihirbazı — " + indicatorWord(s));

  std::shared_ptr<ui::NSView> page;
  switch (s) {
    case Step::source: page = makeSourcePage(); break;
    case Step::name: page = makeNamePage(); break;
    case Step::resources: page = makeResourcesPage(); break;
    case Step::options: page = makeOptionsPage(); break;
    case Step::summary: page = makeSummaryPage(); break;
  }
  // The page's bottom edge stays within the container's: its spacing gives way first.
  if (auto* column = dynamic_cast<ColumnView*>(page.get())) column->setMaximumHeight(container->frame().height());
  // Aligns the page with the container's top. This has to follow the height limit above, which can
  // change the page's height: a page 300 high in a container of 341 gets its origin at 41.
  page->setFrameOrigin({0, container->frame().height() - page->frame().height()});
  container->addSubview(page);

  backButton->setHidden(s == Step::source);
  nextButton->setTitle(s == Step::summary ? "Oluştur" : "Devam");
  // Runs after the page is in place, so that the new page's inline issue views get their messages
  // and the next button's state fits the new step.
  refreshValidation();
  window_->recalculateKeyViewLoop();

  // Focus goes to the tile of the current choice, so arrow-key moves can continue after
  // selectKind() has rebuilt the page. On the resources step, a preset without a tile of its own
  // sends focus to the first tile. The options and summary steps set no first responder.
  std::shared_ptr<ui::NSView> focus;
  if (s == Step::source) {
    for (auto& [k, tile] : sourceTiles)
      if (k == kind) focus = tile;
  } else if (s == Step::name) {
    focus = nameField;
  } else if (s == Step::resources) {
    for (auto& [p, tile] : presetTiles)
      if (p == preset) focus = tile;
    if (!focus && !presetTiles.empty()) focus = presetTiles.front().second;
  }
  window_->makeFirstResponder(focus ? std::static_pointer_cast<ui::NSResponder>(focus) : nullptr);
}

void NewVMAssistant::next() {
  // Checked again at the moment of the action, since free space or a chosen file may have changed
  // since the button was last enabled.
  if (auto error = validate()) {
    (void)error;
    refreshValidation();
    beep();
    return;
  }
  if (step != Step::summary) {
    showStep(Step(int(step) + 1));
    return;
  }
  auto request = makeRequest();
  // The window closes only when onCreate returns true. On false, or with no handler set, the
  // summary stays open with its values intact.
  if (request && onCreate && onCreate(*request)) window_->close();
}

void NewVMAssistant::back() {
  if (step != Step::source) showStep(Step(int(step) - 1));
}

void NewVMAssistant::cancel() { window_->close(); }

void NewVMAssistant::windowWillClose(ui::NSWindow&) {
  // onClose is called at most once. The flag is set before the call, so a close triggered from
  // inside onClose does not report again.
  if (closed_) return;
  closed_ = true;
  if (onClose) onClose();
}

// --- Validation --------------------------------------------------------------------------

std::optional<std::string> NewVMAssistant::validate() {
  std::optional<std::string> firstError;
  // Keeps the first error in the order of the calls; issues that are not errors can be shown
  // inline but do not block the step.
  auto consider = [&](const std::optional<ValidationIssue>& issue) {
    if (issue && issue->isError() && !firstError) firstError = issue->message;
  };
  auto show = [](const std::shared_ptr<InlineIssueView>& view, const std::optional<ValidationIssue>& issue) {
    if (view) view->setIssue(issue);
  };
  switch (step) {
    case Step::source: {
      auto src = source();
      auto issue = kelto::NewVMValidation::source(src);
      std::error_code ec;
      // The stored classification replaces the general source check only while the file still
      // exists. If it has vanished, the general check's result stands. The error_code overload
      // keeps a failed lookup from throwing.
      if (kind == SourceKind::disk && diskDecision_ && diskURL_ && std::filesystem::exists(*diskURL_, ec)) {
        std::optional<int64_t> free;
        // Free space is measured for a conversion alone, at the store's root; in the other cases
        // the check receives no value.
        if (diskDecision_->kind == kelto::ExistingDiskDecision::Case::convert)
          free = kelto::ExistingDiskImport::freeBytes(store_.root());
        issue = kelto::ExistingDiskImport::issue(*diskDecision_, free);
      }
      // With nothing chosen yet the inline view stays empty, but the issue still counts below: if
      // it is an error, it disables the next button and appears in the footer.
      show(sourceIssue, src ? issue : std::nullopt);
      consider(issue);
      break;
    }
    case Step::name: {
      auto issue = kelto::NewVMValidation::name(name, existingNames());
      show(nameIssue, issue);
      consider(issue);
      break;
    }
    case Step::resources: {
      auto c = kelto::NewVMValidation::cpus(cpus, host);
      auto m = kelto::NewVMValidation::memoryMB(memoryMB, host);
      std::optional<ValidationIssue> d;
      // An existing disk brings its own size, so the size field is not checked for it.
      if (kind != SourceKind::disk) d = diskSizeIssue();
      show(cpuIssue, c);
      show(memIssue, m);
      show(diskIssue, d);
      consider(c);
      consider(m);
      consider(d);
      break;
    }
    case Step::options:
    case Step::summary:
      break;
  }
  if (firstError) return firstError;
  // From the name step on, the whole request is checked after the step's own fields. For the
  // options and summary steps this is the only check. The source step leaves it out, as the name
  // has not been asked for yet.
  if (step != Step::source)
    if (auto request = makeRequest()) return request->validationError(store_);
  return std::nullopt;
}

void NewVMAssistant::refreshValidation() {
  auto message = validate();
  nextButton->setEnabled(!message);
  std::string text = message.value_or("");
  // An error already shown beside its control is not repeated in the footer. The button stays
  // disabled either way, because it was set from the message before the text is cleared.
  for (auto& view : {sourceIssue, nameIssue, cpuIssue, memIssue, diskIssue})
    if (view && view->issue() && view->issue()->message == text) text.clear();
  errorLabel->setStringValue(text);
}

// --- The request -------------------------------------------------------------------------

std::optional<kelto::NewVMSource> NewVMAssistant::source() const {
  switch (kind) {
    case SourceKind::iso:
      if (!isoURL) return std::nullopt;
      return kelto::NewVMSource::iso(*isoURL);
    case SourceKind::blank:
      return kelto::NewVMSource::blank();
    case SourceKind::disk:
      if (!diskURL_) return std::nullopt;
      return kelto::NewVMSource::existingDisk(*diskURL_);
  }
  return std::nullopt;
}

std::optional<kelto::NewVMRequest> NewVMAssistant::makeRequest() const {
  auto src = source();
  if (!src) return std::nullopt;
  // Choices that do not fit the source kind are dropped here and not when they are made:
  // autoInstall applies to an ISO alone, and diskFolder is left out for an existing disk. The
  // stored fields keep their values for a later change of kind.
  bool convert = kind == SourceKind::disk && diskDecision_ &&
                 diskDecision_->kind == kelto::ExistingDiskDecision::Case::convert;
  kelto::NewVMRequest request(name, *src, autoInstall && kind == SourceKind::iso, setupISO, cpus, memoryMB, diskGB,
                              network, kind == SourceKind::disk ? std::nullopt : diskFolder, attachTools, toolsISO,
                              autostart, convert);
  request.importNVRAM = true;
  return request;
}

std::string NewVMAssistant::existingDiskTarget() const {
  // Without a chosen folder the disk goes into the store, so its root is the starting point. If
  // /Volumes/X/vms is chosen and only /Volumes exists, the loop below stops at /Volumes.
  std::filesystem::path p = diskFolder.value_or(store_.root());
  std::error_code ec;
  // Walk up to something that exists, keeping at least one component.
  while (!std::filesystem::exists(p, ec) && std::distance(p.begin(), p.end()) >= 2) p = p.parent_path();
  return p.string();
}

}  // namespace tavrin
