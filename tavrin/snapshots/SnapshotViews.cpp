#include "tavrin/snapshots/SnapshotViews.h"

#include <algorithm>

#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

int SnapshotItem::depth() const {
  int d = 0;
  for (auto p = parent.lock(); p; p = p->parent.lock()) ++d;
  return d;
}

// --- SnapshotThumbnailView -----------------------------------------------------------------

std::shared_ptr<SnapshotThumbnailView> SnapshotThumbnailView::make(double cornerRadius, double symbolSize) {
  auto v = std::shared_ptr<SnapshotThumbnailView>(new SnapshotThumbnailView());
  v->init(CGRect(0, 0, 72, 45));
  v->imageView = ui::NSImageView::make();
  v->placeholder = SymbolImageView::make("camera", symbolSize, {}, ui::NSSymbolWeight::light);
  v->placeholder->setTint(SystemColor::tertiaryLabel);
  v->caption = label("Önizleme yok", ui::NSFont::systemFontOfSize(11));
  v->caption->setTextColor(SystemColor::tertiaryLabel);
  v->addSubview(v->imageView);
  v->addSubview(v->placeholder);
  v->addSubview(v->caption);
  v->setWantsLayer(true);
  v->layer()->cornerRadius = cornerRadius;
  v->layer()->masksToBounds = true;
  v->layer()->borderWidth = 0.5;
  v->layer()->backgroundColor = SystemColor::withAlpha(SystemColor::label, 0.06);
  v->layer()->borderColor = SystemColor::separator;
  v->setAccessibilityRole(ui::NSAccessibilityRole::image);
  v->setAccessibilityLabel("Küçük resim");
  v->setFrame(v->frame());
  v->refresh();
  return v;
}

void SnapshotThumbnailView::setImage(std::shared_ptr<ui::NSImage> image) {
  image_ = std::move(image);
  refresh();
}

void SnapshotThumbnailView::setPlaceholderSymbol(const std::string& symbol) { placeholder->setSymbol(symbol); }

void SnapshotThumbnailView::refresh() {
  imageView->setImage(image_);
  imageView->setHidden(!image_);
  placeholder->setHidden(bool(image_));
  caption->setHidden(bool(image_) || frame().width() < 120);
}

void SnapshotThumbnailView::setFrame(CGRect frame) {
  NSView::setFrame(frame);
  if (!imageView) return;
  CGRect b = bounds();
  imageView->setFrame(b);
  double stack = placeholder->frame().height() + 6 + caption->frame().height();
  placeholder->setFrameOrigin({(b.width() - placeholder->frame().width()) / 2, (b.height() + stack) / 2 -
                                                                                    placeholder->frame().height()});
  caption->setFrameOrigin({(b.width() - caption->frame().width()) / 2, (b.height() - stack) / 2});
  refresh();
}

// --- SnapshotBadge -------------------------------------------------------------------------

std::shared_ptr<SnapshotBadge> SnapshotBadge::make() {
  auto b = std::shared_ptr<SnapshotBadge>(new SnapshotBadge());
  b->init(CGRect(0, 0, 80, 16));
  b->label = tavrin::label("", ui::NSFont::systemFontOfSize(10, ui::NSFontWeight::semibold));
  b->icon = SymbolImageView::make("", 8, {}, ui::NSSymbolWeight::semibold);
  b->icon->setFrameOrigin({6, 2});
  b->label->setFrameOrigin({6 + 12 + 3, -1});
  b->addSubview(b->icon);
  b->addSubview(b->label);
  b->setWantsLayer(true);
  b->layer()->cornerRadius = 8;
  b->setAccessibilityRole(ui::NSAccessibilityRole::staticText);
  return b;
}

void SnapshotBadge::setAutomatic(bool automatic) {
  automatic_ = automatic;
  refresh();
}

void SnapshotBadge::setUpdateGuard(bool updateGuard) {
  updateGuard_ = updateGuard;
  refresh();
}

void SnapshotBadge::refresh() {
  if (updateGuard_) {
    label->setStringValue("Güncelleme");
    icon->setSymbol("arrow.down.circle");
    setAccessibilityLabel("Güncelleme öncesi anlık görüntü");
  } else if (automatic_) {
    label->setStringValue("Otomatik");
    icon->setSymbol("clock.arrow.circlepath");
    setAccessibilityLabel("Otomatik anlık görüntü");
  } else {
    label->setStringValue("Elle");
    icon->setSymbol("hand.raised");
    setAccessibilityLabel("Elle alınmış anlık görüntü");
  }
  fitLabel(*label);
  setFrameSize(CGSize{6 + 12 + 3 + label->frame().width() + 7, 16});
  updateLayer();
}

ui::NSColor SnapshotBadge::color() const {
  if (emphasized) return ui::NSColor::white();
  return automatic_ ? SystemColor::systemPurple : SystemColor::systemBlue;
}

void SnapshotBadge::updateLayer() {
  auto c = color();
  layer()->backgroundColor = SystemColor::withAlpha(c, emphasized ? 0.22 : 0.16);
  icon->setTint(c);
  layer()->setNeedsDisplay();
}

// --- Rows --------------------------------------------------------------------------------

std::string SnapshotRowView::cellText() const {
  std::string text = title;
  if (currentMarkVisible) text += " ◉";
  // Two lines as the row is drawn: the title with its mark, under it the subtitle and the badge.
  std::string second;
  if (subtitleVisible && !subtitle.empty()) second = subtitle;
  if (badgeVisible) second += (second.empty() ? "" : "  ·  ") + badgeText;
  if (!second.empty()) text += "\n" + second;
  return text;
}

std::shared_ptr<SnapshotOutlineView> SnapshotOutlineView::make(CGRect frame) {
  auto v = std::shared_ptr<SnapshotOutlineView>(new SnapshotOutlineView());
  v->init(frame);
  v->table = ui::NSTableView::make(v->bounds());
  v->table->addTableColumn({"snap", "", frame.width()});
  // A source list: no column titles above the tree, each level 12 points further in.
  v->table->setHeaderView(nullptr);
  v->table->indentationPerLevel = 12;
  // Room for the 72 x 45 preview of each row.
  v->table->setRowHeight(60);
  v->addSubview(v->table);
  return v;
}

void SnapshotOutlineView::reload(const std::vector<std::shared_ptr<SnapshotItem>>& roots) {
  rows_.clear();
  // Depth first, every item expanded; iterative so a long chain of snapshots cannot overflow.
  std::vector<std::shared_ptr<SnapshotItem>> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    auto item = stack.back();
    stack.pop_back();
    rows_.push_back(item);
    for (auto it = item->children.rbegin(); it != item->children.rend(); ++it) stack.push_back(*it);
  }
  rowViews.clear();
  for (auto& item : rows_) {
    SnapshotRowView view = configureRow ? configureRow(*item) : SnapshotRowView{};
    view.depth = item->depth();
    rowViews.push_back(std::move(view));
  }
  table->dataSource = std::static_pointer_cast<SnapshotOutlineView>(shared_from_this());
  table->reloadData();
}

std::string SnapshotOutlineView::objectValueFor(ui::NSTableView&, const ui::NSTableColumn&, int row) {
  if (row < 0 || row >= int(rowViews.size())) return {};
  return rowViews[size_t(row)].cellText();
}

std::shared_ptr<ui::NSImage> SnapshotOutlineView::imageValueFor(ui::NSTableView&, const ui::NSTableColumn&, int row) {
  if (row < 0 || row >= int(rowViews.size())) return nullptr;
  const auto& v = rowViews[size_t(row)];
  if (v.thumbnail) return v.thumbnail;
  return ui::tintedImage(ui::systemSymbolImage(v.placeholderSymbol, "", {13}), SystemColor::tertiaryLabel);
}

int SnapshotOutlineView::levelForRow(ui::NSTableView&, int row) {
  return row >= 0 && row < int(rowViews.size()) ? rowViews[size_t(row)].depth : 0;
}

std::string SnapshotOutlineView::toolTipFor(ui::NSTableView&, const ui::NSTableColumn&, int row) {
  if (row < 0 || row >= int(rowViews.size()) || !rowViews[size_t(row)].currentMarkVisible) return {};
  return SnapshotRowView::currentMarkToolTip;
}

std::string SnapshotOutlineView::accessibilityLabelFor(ui::NSTableView&, const ui::NSTableColumn&, int row) {
  return row >= 0 && row < int(rowViews.size()) ? rowViews[size_t(row)].accessibilityLabel : std::string();
}

void SnapshotOutlineView::selectRow(int row) {
  if (row < 0 || row >= int(rows_.size()))
    table->deselectAll();
  else
    table->selectRowIndexes({row}, false);
}

std::shared_ptr<SnapshotItem> SnapshotOutlineView::item(int row) const {
  if (row < 0 || row >= int(rows_.size())) return nullptr;
  return rows_[size_t(row)];
}

void SnapshotOutlineView::keyDown(const ui::NSEvent& event) {
  switch (event.keyCode) {
    case 36:
    case 76:
      if (onReturn) onReturn();
      return;
    case 51:
    case 117:
      if (onDelete) onDelete();
      return;
    case 125:
    case 126: {
      int row = table->selectedRow() + (event.keyCode == 125 ? 1 : -1);
      if (!rows_.empty()) table->selectRowIndexes({std::clamp(row, 0, int(rows_.size()) - 1)}, false);
      return;
    }
    default:
      NSView::keyDown(event);
  }
}

std::shared_ptr<ui::NSMenu> SnapshotOutlineView::menuForEvent(const ui::NSEvent& event) {
  int row = table->rowAtPoint(table->convertPointFromView(event.locationInWindow, nullptr));
  if (row >= 0 && row < int(rows_.size()) && !table->selectedRowIndexes().count(row))
    table->selectRowIndexes({row}, false);
  return menu;
}

}  // namespace tavrin
