/*
 * Draws a row of segments as tool buttons in one plain widget and keeps each segment's label, tool
 * tip, image and enabled state in vectors indexed alike. Setters store the value first, then
 * update the button found at the same index among the widget's children. This relies on the
 * buttons being created in segment order and on the widget having no other tool buttons below it.
 * A user click goes through clickSegment, which selects first and then sends the action.
 */
#include "platform/ui/SegmentedControl.h"

#include <QHBoxLayout>
#include <QToolButton>
#include <cmath>

#include "platform/ui/Backing.h"
#include "platform/ui/ControlBacking.h"

namespace ui {

// The other vectors take their size from labels_, not from the moved-from parameter, so labels_
// must stay declared before them.
NSSegmentedControl::NSSegmentedControl(std::vector<std::string> labels, Tracking tracking)
    : NSControl(controlBacking<QWidget>()),
      labels_(std::move(labels)),
      toolTips_(labels_.size()),
      images_(labels_.size()),
      segmentEnabled_(labels_.size(), true),
      tracking_(tracking) {}

std::shared_ptr<NSSegmentedControl> NSSegmentedControl::make(const std::vector<std::string>& labels,
                                                             Tracking tracking) {
  auto s = std::shared_ptr<NSSegmentedControl>(new NSSegmentedControl(labels, tracking));
  QWidget* w = s->backing().widget;
  auto* layout = new QHBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The click handlers hold the control weakly: its own widget's buttons keep them, so a strong
  // pointer here would keep the control alive through itself.
  std::weak_ptr<NSSegmentedControl> weak = s;
  for (size_t i = 0; i < labels.size(); ++i) {
    auto* b = new QToolButton(w);
    b->setText(qs(labels[i]));
    b->setCheckable(tracking != Tracking::momentary);
    b->setProperty("keltoControl", true);
    int index = int(i);
    QObject::connect(b, &QToolButton::clicked, [weak, index] {
      if (auto self = weak.lock()) self->clickSegment(index);
    });
    layout->addWidget(b);
  }
  // Each segment starts 60 wide, so three labels make a control of 180 by 24.
  s->init(CGRect(0, 0, 60.0 * double(labels.size()), 24));
  return s;
}

std::string NSSegmentedControl::labelForSegment(int segment) const {
  return segment >= 0 && segment < segmentCount() ? labels_[size_t(segment)] : std::string();
}

void NSSegmentedControl::setToolTipForSegment(const std::string& toolTip, int segment) {
  if (segment < 0 || segment >= segmentCount()) return;
  toolTips_[size_t(segment)] = toolTip;
  auto buttons = backing().widget->findChildren<QToolButton*>();
  if (segment < buttons.size()) buttons[segment]->setToolTip(qs(toolTip));
}

void NSSegmentedControl::setImageForSegment(std::shared_ptr<NSImage> image, int segment) {
  if (segment < 0 || segment >= segmentCount()) return;
  images_[size_t(segment)] = image;
  auto buttons = backing().widget->findChildren<QToolButton*>();
  if (segment >= buttons.size()) return;
  QToolButton* b = buttons[segment];
  if (image) {
    // The button's text colour is read now, so the icon keeps it until the image is set again.
    b->setIcon(QIcon(toQPixmap(*image, b->palette().color(QPalette::ButtonText))));
    // Sizes round up so that a fractional image is not squeezed: 15.5 becomes 16.
    b->setIconSize(QSize(int(std::ceil(image->size().width)), int(std::ceil(image->size().height))));
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setAccessibleName(qs(image->accessibilityDescription));
  } else {
    b->setIcon(QIcon());
    // The label was never removed from the button, so switching the style back is enough to show
    // it again.
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setAccessibleName(QString());
  }
}

std::shared_ptr<NSImage> NSSegmentedControl::imageForSegment(int segment) const {
  return segment >= 0 && segment < segmentCount() ? images_[size_t(segment)] : nullptr;
}

std::string NSSegmentedControl::toolTipForSegment(int segment) const {
  return segment >= 0 && segment < segmentCount() ? toolTips_[size_t(segment)] : std::string();
}

void NSSegmentedControl::setEnabledForSegment(bool enabled, int segment) {
  if (segment < 0 || segment >= segmentCount()) return;
  segmentEnabled_[size_t(segment)] = enabled;
  auto buttons = backing().widget->findChildren<QToolButton*>();
  if (segment < buttons.size()) buttons[segment]->setEnabled(enabled);
}

bool NSSegmentedControl::isEnabledForSegment(int segment) const {
  return segment >= 0 && segment < segmentCount() && segmentEnabled_[size_t(segment)];
}

void NSSegmentedControl::setSelectedSegment(int segment) {
  // An index outside the control becomes -1, which matches no button below and so clears the
  // selection.
  selected_ = segment >= 0 && segment < segmentCount() ? segment : -1;
  auto buttons = backing().widget->findChildren<QToolButton*>();
  for (int i = 0; i < buttons.size(); ++i) {
    QSignalBlocker block(buttons[i]);
    // Qt has already toggled a checkable button by the time its click arrives. Setting every state
    // again keeps a segment checked when it is clicked while already selected.
    buttons[i]->setChecked(i == selected_ && tracking_ != Tracking::momentary);
  }
}

void NSSegmentedControl::clickSegment(int segment) {
  if (!isEnabled() || !isEnabledForSegment(segment)) return;
  setSelectedSegment(segment);
  sendAction();
  if (tracking_ == Tracking::momentary) selected_ = segment;  // readable in the action only
}

}  // namespace ui
