// The control centre's card list: search, sort, the cards and the selection among them.
#include <algorithm>

#include "platform/text/Text.h"
#include "platform/ui/KeyEquivalent.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/ControlCenter.h"
#include "tavrin/Labels.h"

namespace tavrin {

using kelto::RunnerProcessState;
using kelto::VMBundle;

namespace {

// Cuts spaces and tabs at both ends and keeps those inside: "  a b " becomes "a b". Text of
// nothing but blanks has no first character to find and gives an empty string, which refreshList
// takes as no filter.
std::string trimSpacesAndTabs(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// The text is read back from the item, so the filter follows what the field really holds.
void ControlCenter::setSearchText(const std::string& text) {
  searchItem_->setSearchText(text);
  searchChanged(searchItem_->searchText);
}

void ControlCenter::searchChanged(const std::string& text) {
  std::string trimmed = trimSpacesAndTabs(text);
  // The comparison is made after trimming, so typing a space behind a word does not rebuild the
  // cards.
  if (trimmed == searchText_) return;
  searchText_ = trimmed;
  refreshList();
}

kelto::VMSortOrder ControlCenter::sortOrder() const {
  if (viewOverride) return viewOverride->order;
  auto raw = prefs_->defaults()->stringForKey(sortOrderKey);
  // A missing or unknown stored value falls through to sorting by name.
  if (auto order = raw ? kelto::VMSortOrders::fromRawValue(*raw) : std::nullopt) return *order;
  return kelto::VMSortOrder::name;
}

bool ControlCenter::compactList() const {
  if (viewOverride) return viewOverride->compact;
  return prefs_->defaults()->boolForKey(compactListKey);
}

// A demo state wins over the runner's; a path without a runner counts as stopped.
ControlCenter::State ControlCenter::state(const std::string& url) const {
  if (auto it = demoStates.find(url); it != demoStates.end()) return it->second;
  if (auto r = runner(url)) return r->state();
  return State::stopped();
}

// Rebuilds the visible list in a fixed order: filter, sort, repair the selection, then make the
// cards from the result.
void ControlCenter::refreshList() {
  std::vector<VMBundle> passing;
  for (const auto& b : bundles_)
    if (searchText_.empty() || text::standardContains(b.config.name, searchText_) ||
        text::standardContains(guestSystemLabel(b.config), searchText_))
      passing.push_back(b);
  visible_ = kelto::VMLibrarySort::sorted(
      passing, sortOrder(), [this](const VMBundle& b) { return state(b.url).kind; },
      [](const VMBundle& b) { return kelto::VMLibrarySort::lastUsedDate(b); });
  list_->compact = compactList();
  // A selection that the filter hid moves to the first visible VM. When nothing matches it stays
  // as it was, so clearing the search finds the same VM selected again.
  if (!visible_.empty() &&
      std::none_of(visible_.begin(), visible_.end(), [&](const VMBundle& b) { return selectedURL_ && b.url == *selectedURL_; }))
    selectedURL_ = visible_.front().url;
  // cards_ is filled in the order of visible_, so an index is good for both; moveSelection relies
  // on that.
  cards_.clear();
  for (const auto& b : visible_) cards_.push_back(makeCard(b));
  list_->setCards(cards_);
  syncList();
  if (bundles_.empty()) {
    emptySymbol_ = "desktopcomputer";
    emptyTitle_->setStringValue("Henüz sanal makine yok");
    emptyLabel_->setStringValue(
        "Yeni bir sanal makine oluşturmak için araç çubuğundaki + düğmesini kullanın ya da " + ui::shortcutText("n") +
            " tuşlarına basın.");
  } else {
    emptySymbol_ = "magnifyingglass";
    emptyTitle_->setStringValue("Sonuç yok");
    emptyLabel_->setStringValue("“" + searchText_ + "” ile eşleşen sanal makine bulunamadı.");
  }
  // The empty state's symbol: 40 points, light, in the tertiary label colour.
  emptyIcon_->setImage(ui::tintedImage(ui::systemSymbolImage(emptySymbol_, {}, {40, ui::NSSymbolWeight::light}),
                                       ui::NSColor{0, 0, 0, 0.26}));
  emptyStack_->setHidden(!visible_.empty());
  updateCards();
}

// The callbacks hold the controller weakly because the controller owns the cards; a strong pointer
// would keep both alive for good. Only onSelect carries the path. The others act on the current
// selection, so the card must be selected before they run.
std::shared_ptr<VMCardView> ControlCenter::makeCard(const VMBundle& bundle) {
  auto c = VMCardView::make(bundle.url, compactList());
  auto weak = weakSelf();
  std::string url = bundle.url;
  c->onSelect = [weak, url] {
    if (auto self = weak.lock()) self->selectCard(url);
  };
  c->onPrimary = [weak] {
    if (auto self = weak.lock()) self->primaryAction();
  };
  c->onStop = [weak] {
    if (auto self = weak.lock()) self->stopOrRestart("stop");
  };
  c->onSuspend = [weak] {
    if (auto self = weak.lock()) self->suspendVM();
  };
  c->onSettings = [weak] {
    if (auto self = weak.lock()) self->settings();
  };
  c->contextMenu = [weak]() -> std::shared_ptr<ui::NSMenu> {
    auto self = weak.lock();
    return self ? self->makeContextMenu() : nullptr;
  };
  return c;
}

std::shared_ptr<VMCardView> ControlCenter::card(const std::string& url) const {
  for (const auto& c : cards_)
    if (c->bundleURL == url) return c;
  return nullptr;
}

void ControlCenter::selectCard(const std::string& url) {
  // The list takes the keyboard focus even when the card was already selected.
  window_->makeFirstResponder(list_);
  if (selectedURL_ == url) return;
  selectedURL_ = url;
  updateCards();
}

void ControlCenter::moveSelection(int step) {
  if (visible_.empty()) return;
  int i = 0;
  for (size_t k = 0; k < visible_.size(); ++k)
    if (selectedURL_ && visible_[k].url == *selectedURL_) {
      i = int(k);
      break;
    }
  // Clamped, not wrapped: with three cards, index 2 and step 1 give 3, which becomes 2 again.
  int j = std::clamp(i + step, 0, int(visible_.size()) - 1);
  selectCard(visible_[size_t(j)].url);
  if (size_t(j) < cards_.size()) cards_[size_t(j)]->scrollRectToVisible(cards_[size_t(j)]->bounds());
}

// The counterpart of startVM, which calls this for a VM that is not stopped. The two cannot call
// each other endlessly, since startVM is called here only for a stopped one.
void ControlCenter::primaryAction() {
  auto b = selectedBundle();
  if (!b) return;
  auto r = runner(b->url);
  if (!r) return;
  switch (r->state().kind) {
    case RunnerProcessState::stopped: startVM(); break;
    case RunnerProcessState::paused:
      r->resume();
      showRunnerWindow(*r);
      break;
    case RunnerProcessState::external:
      // A guest paused elsewhere goes on through its runner's pipe, as its card's Sürdür says.
      if (externallyPaused(b->url)) {
        pauseExternally(*b, false);
        break;
      }
      showRunnerWindow(*r);
      break;
    case RunnerProcessState::running:
    case RunnerProcessState::shuttingDown: showRunnerWindow(*r); break;
    case RunnerProcessState::restarting: break;
  }
}

// Counts the whole library, whatever the search hides. Every state but stopped counts as running:
// three VMs with one paused give "3 sanal makine · 1 çalışıyor".
void ControlCenter::updateSubtitle() {
  size_t n = bundles_.size(), k = 0;
  for (const auto& b : bundles_)
    if (state(b.url).kind != RunnerProcessState::stopped) ++k;
  std::string text = n == 0 ? "Sanal makine yok" : std::to_string(n) + " sanal makine";
  if (n > 0 && k > 0) text += " · " + std::to_string(k) + " çalışıyor";
  if (window_->subtitle() != text) window_->setSubtitle(text);
}

void ControlCenter::focusSearch() {
  showWindow();
  searchItem_->beginSearchInteraction();
}

}  // namespace tavrin
