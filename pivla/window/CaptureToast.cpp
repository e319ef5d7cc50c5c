#include "pivla/window/CaptureToast.h"

#include "platform/runloop/DispatchQueue.h"

namespace pivla {

std::shared_ptr<CaptureToast> CaptureToast::make() {
  auto t = std::shared_ptr<CaptureToast>(new CaptureToast());
  t->init(CGRect(0, 0, 200, 30));
  t->setWantsLayer(true);
  t->layer()->backgroundColor = ui::NSColor{0.12, 0.12, 0.12, 0.85};
  t->layer()->cornerRadius = 15;  // a capsule
  t->layer()->borderWidth = 0.5;
  t->layer()->borderColor = ui::NSColor{1, 1, 1, 0.14};
  t->label_ = ui::NSTextField::labelWithString("");
  t->addSubview(t->label_);
  t->setAlphaValue(0);
  return t;
}

void CaptureToast::install(const std::shared_ptr<ui::NSView>& container) {
  container->addSubview(std::static_pointer_cast<ui::NSView>(shared_from_this()));
  place();
}

void CaptureToast::place() {
  auto container = superview();
  if (!container) return;
  // Roughly 7 points per character and 25 per key cap, between 12 and 6 points of margin.
  const double width = 12 + 16 + 7 + 7.0 * double(text_.size()) * 0.8 + 25.0 * double(keys_.size()) + 6;
  const double y = container->isFlipped() ? 14 : container->frame().height() - 14 - 30;
  setFrame(CGRect((container->frame().width() - width) / 2, y, width, 30));
  label_->setFrame(CGRect(35, 7, width - 41 - 25.0 * double(keys_.size()), 16));
}

std::string CaptureToast::accessibilityLabel() const {
  std::string out = text_;
  for (auto& k : keys_) out += " " + k;
  return out;
}

void CaptureToast::show(const std::string& text, const std::string& symbol, const std::vector<std::string>& keys,
                        double duration, bool persistent) {
  text_ = text;
  symbol_ = symbol;
  keys_ = keys;
  std::string shown = text;
  for (auto& k : keys) shown += "  " + k;
  label_->setStringValue(shown);
  setToolTip(accessibilityLabel());
  if (auto container = superview()) {
    // Above every sibling that came later.
    auto self = std::static_pointer_cast<ui::NSView>(shared_from_this());
    container->addSubview(self);
  }
  place();
  const uint64_t g = ++generation_;
  setAlphaValue(1);
  if (persistent) return;
  std::weak_ptr<CaptureToast> weak = std::static_pointer_cast<CaptureToast>(shared_from_this());
  runloop::DispatchQueue::main()->asyncAfter(duration, [weak, g] {
    auto toast = weak.lock();
    if (toast && toast->generation_ == g) toast->hide();
  });
}

void CaptureToast::hide() {
  ++generation_;
  setAlphaValue(0);
}

}  // namespace pivla
