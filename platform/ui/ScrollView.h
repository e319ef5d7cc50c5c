#pragma once
// A scrolled view onto a larger document view.
//
// Main thread only.
#include <memory>

#include "platform/ui/Control.h"

namespace ui {

// Shows part of a larger document view, with scroll bars. The document's top edge starts at the
// top of the visible area; the wheel (reaching the scroll view through the responder chain) and
// the scroll bars move it, and its frame follows, so hit testing and point conversion see what
// the screen shows.
class NSScrollView : public NSView {
 public:
  static std::shared_ptr<NSScrollView> make(CGRect frame = {});
  std::shared_ptr<NSView> documentView() const { return document_; }
  // The document (again the same one too) shows from its top.
  void setDocumentView(const std::shared_ptr<NSView>& view);
  bool hasVerticalScroller = true;
  bool hasHorizontalScroller = false;
  void scrollWheel(const NSEvent& event) override;
  // Where a document of that size lies at the current scroll position, in this view's
  // coordinates.
  CGPoint documentOrigin(CGSize documentSize) const;
  // Scrolls as little as needed for a rectangle of the document view (in its coordinates) to
  // show, as far as the document reaches.
  bool scrollDocumentRectToVisible(CGRect rect);

 private:
  NSScrollView();
  std::shared_ptr<NSView> document_;
};

}  // namespace ui
