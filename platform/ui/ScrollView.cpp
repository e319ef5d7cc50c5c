#include "platform/ui/ScrollView.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "platform/ui/Backing.h"
#include "platform/ui/ControlBacking.h"

namespace ui {

NSScrollView::NSScrollView() : NSView(controlBacking<QScrollArea>()) {
  auto* area = qobject_cast<QScrollArea*>(backing().widget.data());
  auto* document = new QWidget();
  area->setWidget(document);
  area->setWidgetResizable(false);
  // No frame: the visible area is the view's bounds, as the view tree counts it.
  area->setFrameShape(QFrame::NoFrame);
  backing().childArea = document;
}

std::shared_ptr<NSScrollView> NSScrollView::make(CGRect frame) {
  auto s = std::shared_ptr<NSScrollView>(new NSScrollView());
  s->init(frame);
  auto* area = qobject_cast<QScrollArea*>(s->backing().widget.data());
  std::weak_ptr<NSScrollView> weak = s;
  auto follow = [weak](int) {
    if (auto self = weak.lock())
      if (auto doc = self->document_) doc->setFrame(doc->frame());
  };
  QObject::connect(area->verticalScrollBar(), &QScrollBar::valueChanged, area, follow);
  QObject::connect(area->horizontalScrollBar(), &QScrollBar::valueChanged, area, follow);
  return s;
}

CGPoint NSScrollView::documentOrigin(CGSize documentSize) const {
  auto* area = qobject_cast<QScrollArea*>(const_cast<NSScrollView*>(this)->backing().widget.data());
  double dx = area ? area->horizontalScrollBar()->value() : 0;
  double dy = area ? area->verticalScrollBar()->value() : 0;
  if (isFlipped()) return {-dx, -dy};
  return {-dx, frame().height() - documentSize.height + dy};
}

bool NSScrollView::scrollDocumentRectToVisible(CGRect rect) {
  auto* area = qobject_cast<QScrollArea*>(backing().widget.data());
  if (!area || !document_) return false;
  // Distances from the document's top and left edges, which is what the scroll bars count.
  const double height = document_->frame().height();
  const double top = document_->isFlipped() ? rect.minY() : height - rect.maxY();
  const double bottom = top + rect.height();
  auto reveal = [](QScrollBar* bar, double from, double to, double shown) {
    int value = bar->value();
    if (from < value)
      value = int(std::floor(from));
    else if (to > value + shown)
      value = int(std::ceil(std::min(from, to - shown)));
    bar->setValue(value);  // the bar keeps it within the document
  };
  reveal(area->verticalScrollBar(), top, bottom, bounds().height());
  if (hasHorizontalScroller) reveal(area->horizontalScrollBar(), rect.minX(), rect.maxX(), bounds().width());
  return true;
}

void NSScrollView::scrollWheel(const NSEvent& event) {
  auto* area = qobject_cast<QScrollArea*>(backing().widget.data());
  if (!area) return;
  // A wheel line moves as far as the toolkit's own wheel handling would; precise deltas are
  // points already. A positive delta shows what lies above (or to the left).
  auto move = [&](QScrollBar* bar, double delta) {
    if (delta == 0) return;
    double points = event.hasPreciseScrollingDeltas ? delta : delta * QApplication::wheelScrollLines() * bar->singleStep();
    bar->setValue(bar->value() - int(std::lround(points)));
  };
  move(area->verticalScrollBar(), event.scrollingDeltaY);
  if (hasHorizontalScroller) move(area->horizontalScrollBar(), event.scrollingDeltaX);
}

void NSScrollView::setDocumentView(const std::shared_ptr<NSView>& view) {
  const bool another = view != document_;
  if (document_) document_->removeFromSuperview();
  document_ = view;
  if (!view) return;
  addSubview(view);
  CGRect f = view->frame();
  backing().childArea->resize(int(f.width()), int(f.height()));
  if (view->backing().widget) view->backing().widget->setGeometry(0, 0, int(f.width()), int(f.height()));
  auto* area = qobject_cast<QScrollArea*>(backing().widget.data());
  area->setVerticalScrollBarPolicy(hasVerticalScroller ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  area->setHorizontalScrollBarPolicy(hasHorizontalScroller ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // A new document shows from its top left, not at the place the one before was scrolled to;
  // the same one set again (its size changed) keeps its place.
  if (another) {
    area->verticalScrollBar()->setValue(0);
    area->horizontalScrollBar()->setValue(0);
  }
}

}  // namespace ui
