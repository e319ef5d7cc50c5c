/*
 * Builds the assistant's small layer-backed views and repaints them from stored state. Each
 * factory creates the view, calls init, turns the layer on where one is needed and only then adds
 * children and colours, since much of the drawing code reaches straight into the layer. Setters
 * store a value and then run one redraw method, and views that observe the appearance replay that
 * same path when it changes. Tile clicks and dropped files leave through optional closures, which
 * are tested before each call. Frames are computed by hand with y growing upwards, so stacks are
 * placed from the top edge down.
 */
#include "tavrin/assistant/AssistantViews.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/creation/ExistingDiskImport.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/assistant/ColumnView.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

namespace {
// Gives the extension without its dot, in lower case: "/vm/Disk.ISO" yields "iso" and "a.tar.gz"
// yields "gz". A name without an extension, or a dot file such as ".img", yields an empty string.
std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  // Taking unsigned char matters: passing a negative char, such as a byte of a UTF-8 name, to
  // tolower is undefined.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}
}  // namespace

// --- SymbolImageView ---------------------------------------------------------------------------

std::shared_ptr<SymbolImageView> SymbolImageView::make(const std::string& symbol, double pointSize,
                                                       const std::string& description, ui::NSSymbolWeight weight) {
  auto v = std::shared_ptr<SymbolImageView>(new SymbolImageView());
  // The box is 4 points larger than the symbol each way, so a 9-point checkmark gets a 13 by 13
  // view.
  v->init(CGRect(0, 0, pointSize + 4, pointSize + 4));
  v->pointSize = pointSize;
  v->weight = weight;
  v->setWantsLayer(true);
  // Comes last because the redraw it triggers reads the size and weight and needs the layer to
  // exist.
  v->setSymbol(symbol, description);
  return v;
}

// Replaces the description together with the symbol, so leaving the argument out clears the former
// one.
void SymbolImageView::setSymbol(const std::string& name, const std::string& description) {
  symbol = name;
  accessibilityDescription = description;
  setAccessibilityLabel(description);
  redraw();
}

void SymbolImageView::setTint(ui::NSColor color) {
  tint = color;
  redraw();
}

void SymbolImageView::redraw() {
  if (auto l = layer()) {
    // An unknown or empty name shows nothing, as the system's symbol image would be missing.
    auto image = ui::tintedImage(ui::systemSymbolImage(symbol, accessibilityDescription, {pointSize, weight}), tint);
    // Empty contents are set explicitly when there is no image; otherwise the previous symbol
    // would stay visible.
    l->setContents(image ? ui::CALayer::Contents(image) : ui::CALayer::Contents());
    l->setNeedsDisplay();
  }
}

// --- TileView ------------------------------------------------------------------------------

std::shared_ptr<TileView> TileView::make(const std::string& symbol, const std::string& title,
                                         const std::string& subtitle, double symbolSize, double width,
                                         double height) {
  auto t = std::shared_ptr<TileView>(new TileView());
  t->init(CGRect(0, 0, width, height));
  t->icon = SymbolImageView::make(symbol, symbolSize, title);
  // A symbol above 30 points selects the large style: a 14-point title and a gap of 12 instead of
  // 12 and 8. Subtracting 20 from the width leaves 10 points free on each side of the text.
  t->titleLabel = label(title, ui::NSFont::systemFontOfSize(symbolSize > 30 ? 14 : 12, ui::NSFontWeight::semibold), width - 20);
  t->subtitleLabel = label(subtitle, ui::NSFont::systemFontOfSize(11), width - 20);
  t->subtitleLabel->setTextColor(SystemColor::secondaryLabel);
  for (auto& text : {t->titleLabel, t->subtitleLabel}) text->setAlignment(ui::NSTextField::Alignment::center);
  double gap = symbolSize > 30 ? 12 : 8;
  double contentHeight = t->icon->frame().height() + gap + t->titleLabel->frame().height() + 6 +
                         t->subtitleLabel->frame().height();
  // The top edge of the vertically centred stack. With a height of 150 and 90 points of content, y
  // starts at 120 and the stack ends at 30.
  double y = (height + contentHeight) / 2;
  // Moves y down by the view's own height, places it there, then skips the gap below it. Calls
  // must therefore run from top to bottom.
  auto place = [&](const std::shared_ptr<ui::NSView>& v, double after) {
    y -= v->frame().height();
    v->setFrameOrigin({(width - v->frame().width()) / 2, y});
    t->addSubview(v);
    y -= after;
  };
  place(t->icon, gap);
  place(t->titleLabel, 6);
  place(t->subtitleLabel, 0);
  t->setWantsLayer(true);
  t->layer()->cornerRadius = 12;
  t->accessibilityLabel = title;
  t->accessibilityHelp = subtitle;
  t->icon->setTint(SystemColor::secondaryLabel);
  t->updateTrackingAreas();
  t->updateLayer();
  // The tile owns the observation, so a strong capture in its closure would keep the tile alive
  // forever. The callback goes through setSelected with the unchanged flag because that also
  // retints the icon, which updateLayer alone does not.
  std::weak_ptr<TileView> weak = t;
  t->appearance_ = std::make_unique<AppearanceObservation>([weak] {
    if (auto self = weak.lock()) self->setSelected(self->selected_);
  });
  return t;
}

// Raises each stack by half of what its texts lack against the tallest ones. With titles of 17 and
// 34 and equal subtitles, the first tile moves up 8.5 and the second stays. Titles line up only if
// the tiles share height, icon size and gap. The shift is added to the current origins, so a
// second call moves shorter tiles again.
void TileView::alignTitles(const std::vector<std::shared_ptr<TileView>>& tiles) {
  double titles = 0, subtitles = 0;
  for (auto& t : tiles) {
    titles = std::max(titles, t->titleLabel->frame().height());
    subtitles = std::max(subtitles, t->subtitleLabel->frame().height());
  }
  for (auto& t : tiles) {
    double up = (titles - t->titleLabel->frame().height() + subtitles - t->subtitleLabel->frame().height()) / 2;
    // The element type is spelled out because the icon and the labels are pointers to different
    // classes, which a bare braced list cannot deduce.
    for (auto& v : std::vector<std::shared_ptr<ui::NSView>>{t->icon, t->titleLabel, t->subtitleLabel})
      v->setFrameOrigin({v->frame().origin.x, v->frame().origin.y + up});
  }
}

// Does not call onClick, so a click handler can set the selection without calling itself again.
void TileView::setSelected(bool selected) {
  selected_ = selected;
  icon->setTint(selected ? SystemColor::controlAccent : SystemColor::secondaryLabel);
  accessibilityValue = selected ? std::optional<std::string>("seçili") : std::nullopt;
  updateLayer();
}

void TileView::updateLayer() {
  auto l = layer();
  if (!l) return;
  if (selected_)
    l->backgroundColor = SystemColor::withAlpha(SystemColor::controlAccent, 0.14);
  else
    l->backgroundColor = SystemColor::withAlpha(SystemColor::label, hovering ? 0.06 : 0.03);
  // Focus wins over selection for the border, while the fill looks at selection first and at
  // hovering only for unselected tiles. A tile that is both focused and selected thus has the
  // 4-point ring over the selected fill.
  l->borderWidth = focused_ ? 4 : selected_ ? 2 : 1;
  l->borderColor = focused_   ? SystemColor::withAlpha(SystemColor::controlAccent, 0.55)
                   : selected_ ? ui::NSColor(SystemColor::controlAccent)
                               : ui::NSColor(SystemColor::separator);
  l->setNeedsDisplay();
}

bool TileView::becomeFirstResponder() {
  focused_ = true;
  updateLayer();
  return true;
}

bool TileView::resignFirstResponder() {
  focused_ = false;
  updateLayer();
  return true;
}

// Old areas are removed first so repeated calls do not pile up. The rectangle is a copy of the
// current bounds, so a resized tile needs another call. It uses shared_from_this, so a shared_ptr
// must already own the tile.
void TileView::updateTrackingAreas() {
  removeAllTrackingAreas();
  ui::NSTrackingArea area;
  area.rect = bounds();
  area.options = ui::NSTrackingArea::mouseEnteredAndExited | ui::NSTrackingArea::activeInKeyWindow;
  area.owner = std::static_pointer_cast<ui::NSResponder>(shared_from_this());
  addTrackingArea(area);
}

void TileView::mouseEntered(const ui::NSEvent&) {
  hovering = true;
  updateLayer();
}

void TileView::mouseExited(const ui::NSEvent&) {
  hovering = false;
  updateLayer();
}

// A double click runs onClick for the first press, then onClick again and onDoubleClick for the
// second. The onClick handler must therefore tolerate repeats, and selection is already done when
// onDoubleClick runs.
void TileView::mouseDown(const ui::NSEvent& event) {
  if (onClick) onClick();
  if (event.clickCount == 2 && onDoubleClick) onDoubleClick();
}

// Handles the right arrow (124), left arrow (123) and Space (49). These are consumed even when no
// closure is set; other keys go on to the base class.
void TileView::keyDown(const ui::NSEvent& event) {
  switch (event.keyCode) {
    case 124:
      if (onArrow) onArrow(+1);
      return;
    case 123:
      if (onArrow) onArrow(-1);
      return;
    case 49:
      if (onClick) onClick();
      return;
    default:
      NSView::keyDown(event);
  }
}

bool TileView::accessibilityPerformPress() {
  if (onClick) onClick();
  return true;
}

// --- StepIndicatorView ---------------------------------------------------------------------

std::shared_ptr<StepIndicatorView> StepIndicatorView::make(std::vector<std::string> titles) {
  auto v = std::shared_ptr<StepIndicatorView>(new StepIndicatorView());
  v->init(CGRect(0, 0, 640, 22));
  v->titles_ = std::move(titles);
  v->rebuild();
  std::weak_ptr<StepIndicatorView> weak = v;
  v->appearance_ = std::make_unique<AppearanceObservation>([weak] {
    if (auto self = weak.lock()) self->rebuild();
  });
  return v;
}

// The value is stored without a range check. Passing the number of titles draws every step as
// done.
void StepIndicatorView::setCurrent(int current) {
  current_ = current;
  rebuild();
}

// Discards all subviews and builds the row anew, so pointers to its former circles or labels no
// longer refer to what is shown. The states list is refilled in the same pass to match the
// drawing.
void StepIndicatorView::rebuild() {
  while (!subviews().empty()) subviews().back()->removeFromSuperview();
  states_.clear();
  std::vector<std::shared_ptr<ui::NSView>> parts;
  for (int i = 0; i < int(titles_.size()); ++i) {
    if (i > 0) {
      auto bar = ui::NSView::make(CGRect(0, 0, 22, 2));
      bar->setWantsLayer(true);
      // The bar before step i is coloured once that step is reached. With current_ at 1 of three
      // steps, the first bar has the accent colour and the second the separator colour.
      bar->layer()->backgroundColor = current_ < i ? SystemColor::separator : SystemColor::controlAccent;
      parts.push_back(bar);
    }
    auto circle = ui::NSView::make(CGRect(0, 0, 20, 20));
    circle->setWantsLayer(true);
    auto& l = *circle->layer();
    l.cornerRadius = 10;
    if (i < current_)
      l.backgroundColor = SystemColor::withAlpha(SystemColor::controlAccent, 0.18);
    else if (i == current_)
      l.backgroundColor = SystemColor::controlAccent;
    else
      l.backgroundColor = ui::NSColor::clear();
    // The current circle is filled solid and needs no outline, so the border colour chosen next
    // has no visible effect on it.
    l.borderWidth = i == current_ ? 0 : 1.5;
    l.borderColor = i < current_ ? SystemColor::controlAccent : SystemColor::tertiaryLabel;
    if (i < current_) {
      auto check = SymbolImageView::make("checkmark", 9, "tamamlandı", ui::NSSymbolWeight::bold);
      check->setTint(SystemColor::controlAccent);
      check->setFrameOrigin({(20 - check->frame().width()) / 2, (20 - check->frame().height()) / 2});
      circle->addSubview(check);
      states_.push_back("done");
    } else {
      auto number = label(std::to_string(i + 1), ui::NSFont::monospacedDigitSystemFontOfSize(11, ui::NSFontWeight::semibold));
      number->setTextColor(i == current_ ? ui::NSColor::white() : ui::NSColor(SystemColor::secondaryLabel));
      number->setFrameOrigin({(20 - number->frame().width()) / 2, (20 - number->frame().height()) / 2});
      circle->addSubview(number);
      states_.push_back(i == current_ ? "current" : "todo");
    }
    auto title = label(titles_[i], ui::NSFont::systemFontOfSize(12, i == current_ ? ui::NSFontWeight::semibold
                                                                                  : ui::NSFontWeight::regular));
    title->setTextColor(i == current_ ? SystemColor::label : SystemColor::secondaryLabel);
    parts.push_back(row({circle, title}, 6));
  }
  auto content = row(parts, 8);
  content->setFrameOrigin({0, (frame().height() - content->frame().height()) / 2});
  addSubview(content);
  if (!titles_.empty()) {
    // Keeps the title index within the list: with three titles, 5 becomes 2 and -1 becomes 0. The
    // enclosing check rules out an empty list, which has no valid index.
    int shown = std::min(int(titles_.size()) - 1, current_);
    accessibilityLabel = "Adım " + std::to_string(current_ + 1) + " / " + std::to_string(titles_.size()) + ": " +
                         titles_[size_t(std::max(0, shown))];
  }
}

// --- InlineIssueView -----------------------------------------------------------------------

std::shared_ptr<InlineIssueView> InlineIssueView::make(double maxWidth) {
  auto v = std::shared_ptr<InlineIssueView>(new InlineIssueView());
  v->init(CGRect(0, 0, maxWidth + 18, 18));
  v->maxWidth_ = maxWidth;
  v->icon = SymbolImageView::make("", 11, {}, ui::NSSymbolWeight::semibold);
  // The namespace is written out because the member named label hides the function of that name
  // here.
  v->label = tavrin::label("", ui::NSFont::systemFontOfSize(11), maxWidth);
  v->addSubview(v->icon);
  v->addSubview(v->label);
  v->setHidden(true);
  v->fitToMessage();
  return v;
}

void InlineIssueView::fitToMessage() {
  // As tall as the message's lines (a long one wraps within the width), the icon on the first.
  fitLabel(*label, maxWidth_);
  const double height = std::max(label->frame().height(), icon->frame().height());
  setFrameSize(CGSize{maxWidth_ + 18, height});
  label->setFrameOrigin({16, height - label->frame().height()});
  const double line = label->font().lineHeight();
  // Centres the icon on the first text line. For a height of 30, a line of 14 and an icon of 15, y
  // is 15.5, rounds to 16 and is clamped to 15 so the icon stays inside the view.
  const double y = height - std::min(height, line) / 2 - icon->frame().height() / 2;
  icon->setFrameOrigin({0, std::clamp(std::round(y), 0.0, std::max(0.0, height - icon->frame().height()))});
}

void InlineIssueView::setIssue(std::optional<kelto::ValidationIssue> issue) {
  issue_ = std::move(issue);
  refresh();
}

void InlineIssueView::refresh() {
  // Remembered before anything changes, so that the surrounding column is laid out again only when
  // visibility or height really differs.
  const bool wasHidden = isHidden();
  if (!issue_) {
    setHidden(true);
    if (!wasHidden) ColumnView::reflow(*this);
    return;
  }
  bool error = issue_->severity == kelto::ValidationIssue::Severity::error;
  icon->setSymbol(error ? "exclamationmark.circle.fill" : "exclamationmark.triangle.fill", error ? "Hata" : "Uyarı");
  icon->setTint(error ? SystemColor::systemRed : SystemColor::systemOrange);
  label->setStringValue(issue_->message);
  // Must be read before fitToMessage resizes the view, or a message with more lines would not
  // trigger a reflow.
  const double oldHeight = frame().height();
  fitToMessage();
  setHidden(false);
  if (wasHidden || frame().height() != oldHeight) ColumnView::reflow(*this);
  labelColor = error ? SystemColor::systemRed : SystemColor::secondaryLabel;
  label->setTextColor(labelColor);
  accessibilityLabel = (error ? "Hata: " : "Uyarı: ") + issue_->message;
  // Only errors are announced, and each refresh with an error announces it again, even if the
  // message is the same.
  if (error)
    ui::NSAccessibility::post(*this, ui::NSAccessibility::Notification::announcementRequested,
                              {issue_->message, ui::NSAccessibility::PriorityLevel::high});
}

// --- DiskPanelFilter -----------------------------------------------------------------------

namespace {
// The path's extension is lowered before the comparison, so list entries match only if they are
// lower case and have no dot.
bool listedExtension(const std::string& path) {
  auto& list = kelto::ExistingDiskImport::pickerExtensions;
  return std::find(list.begin(), list.end(), lowerExtension(path)) != list.end();
}
}  // namespace

bool DiskPanelFilter::shouldEnable(const std::string& path) {
  if (listedExtension(path)) return true;
  // The error_code overload reports a missing or unreadable path as false instead of throwing into
  // the panel's callback.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// A plain folder is enabled for browsing but refused here. On success the error string is left
// untouched.
bool DiskPanelFilter::validate(const std::string& path, std::string& error) {
  if (listedExtension(path)) return true;
  error = "Bir disk görüntüsü ya da .pvm/.utm paketi seçin.";
  return false;
}

// Both callbacks are static functions, so the panel does not depend on this filter's lifetime.
void DiskPanelFilter::install(ui::NSOpenPanel& panel) const {
  panel.shouldEnableURL = &DiskPanelFilter::shouldEnable;
  panel.validateURL = &DiskPanelFilter::validate;
}

// --- FileDropView --------------------------------------------------------------------------

std::shared_ptr<FileDropView> FileDropView::make(const std::string& text) {
  auto v = std::shared_ptr<FileDropView>(new FileDropView());
  v->init(CGRect(0, 0, 692, 52));
  v->label = tavrin::label(text, ui::NSFont::systemFontOfSize(12));
  v->label->setTextColor(SystemColor::secondaryLabel);
  auto arrow = SymbolImageView::make("arrow.down.doc", 16);
  arrow->setTint(SystemColor::secondaryLabel);
  auto content = row({arrow, v->label}, 8);
  // Centred once, using the same 692 by 52 as the frame above. Changing the size means changing
  // both places.
  content->setFrameOrigin({(692 - content->frame().width()) / 2, (52 - content->frame().height()) / 2});
  v->addSubview(content);
  v->setWantsLayer(true);
  v->layer()->cornerRadius = 10;
  v->layer()->borderWidth = 1.5;
  v->layer()->borderColor = SystemColor::tertiaryLabel;
  // A dashed drop zone.
  v->layer()->borderDashPattern = {5, 4};
  v->layer()->borderDashPhase = 0;
  return v;
}

// Looks at the first file only: "a.iso" followed by "b.txt" is accepted, the reverse order is not.
// Entries of allowedExtensions must be lower case without a dot to match.
std::optional<std::string> FileDropView::droppedURL(const std::vector<std::string>& files) const {
  if (files.empty()) return std::nullopt;
  const std::string& first = files.front();
  if (allowedExtensions.count(lowerExtension(first))) return first;
  return std::nullopt;
}

// A refused drag returns before any change, so the zone is highlighted only for a file it would
// take.
bool FileDropView::draggingEntered(const std::vector<std::string>& files) {
  if (!droppedURL(files)) return false;
  highlighted = true;
  layer()->backgroundColor = SystemColor::withAlpha(SystemColor::controlAccent, 0.08);
  layer()->borderColor = SystemColor::controlAccent;
  layer()->setNeedsDisplay();
  return true;
}

void FileDropView::draggingExited() {
  highlighted = false;
  layer()->backgroundColor.reset();
  layer()->borderColor = SystemColor::tertiaryLabel;
  layer()->setNeedsDisplay();
}

bool FileDropView::performDragOperation(const std::vector<std::string>& files) {
  // Runs before the check so that the highlight is removed even when the drop is refused.
  draggingExited();
  auto url = droppedURL(files);
  if (!url) return false;
  if (onDrop) onDrop(*url);
  return true;
}

// --- OptionCardView ------------------------------------------------------------------------

std::shared_ptr<OptionCardView> OptionCardView::make(CGRect frame) {
  auto v = std::shared_ptr<OptionCardView>(new OptionCardView());
  v->init(frame);
  v->setWantsLayer(true);
  v->layer()->cornerRadius = 10;
  v->layer()->borderWidth = 1;
  // Must follow setWantsLayer, because refreshColours uses the layer without testing it. The icon,
  // checkbox and detail stay null here for the caller to fill.
  v->refreshColours();
  std::weak_ptr<OptionCardView> weak = v;
  v->appearance_ = std::make_unique<AppearanceObservation>([weak] {
    if (auto self = weak.lock()) self->refreshColours();
  });
  return v;
}

void OptionCardView::refreshColours() {
  layer()->backgroundColor = SystemColor::withAlpha(SystemColor::label, 0.03);
  layer()->borderColor = SystemColor::separator;
  layer()->setNeedsDisplay();
}

}  // namespace tavrin
