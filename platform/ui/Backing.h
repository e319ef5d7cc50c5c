#pragma once
// Private to the layer: the Qt objects behind windows, views, menus and toolbars, and the
// window-server model. No header outside platform/ui includes this one.
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPointer>
#include <QToolBar>
#include <QWidget>
#include <deque>
#include <memory>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/Font.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui {

QString qs(const std::string& s);
std::string ss(const QString& s);
QImage toQImage(const NSImage& image);  // shares the image's bytes
QColor toQColor(const NSColor& color);
// The image as Qt shows it: a template image painted in `templateColor`, at its point size.
QPixmap toQPixmap(const NSImage& image, const QColor& templateColor);
// Where Qt puts a text across its box: natural is the start in the text's direction, left and
// right are absolute.
Qt::Alignment qtAcross(NSTextField::Alignment alignment);

// The Qt font drawing `font` at the layer's one pixel per point.
QFont toQFont(const NSFont& font);
// How a label's text is set into lines: the width to fit (0: as wide as the text), whether it
// wraps, at most how many lines (0: any), and how a line that does not fit is shortened.
struct TextLayoutRequest {
  double width = 0;
  bool wraps = false;
  int maxLines = 0;
  NSLineBreakMode mode = NSLineBreakMode::byClipping;
};
// The lines as drawn: wrapped, limited and truncated ("…") as asked; newlines always break.
std::vector<QString> layoutTextLines(const QString& text, const QFont& font, const TextLayoutRequest& request);

// Makes sure the Qt application exists (views and windows need it).
void ensureQtApplication();
// Deletes a Qt object once Qt is back in its event loop: it may be the one an event is being
// delivered to now (a click whose action dropped its view, menu or window). A widget leaves the
// screen and its window at once, a menu the bars and menus that show it, so what a person sees
// follows the model at once.
void deleteWhenIdle(QObject* object);
// Lets the toolkit's accessibility interface read the layer's labels where its own interfaces
// would not (a pop-up button's name on this platform is otherwise its current item). Once.
void installAccessibleFactories();
// Gives the widget the role (an NSAccessibilityRole) in the accessibility interface from now on.
void setWidgetAccessibleRole(QWidget* widget, int role);

// Draws a layer into a painter over `rect` (the view's widget rectangle).
struct LayerPainter {
  // The layer's own shadow first unless `withShadow` is false (a view's layer: the view around it
  // draws that shadow, outside the view's own area).
  static void paint(CALayer& layer, class QPainter& painter, const QRectF& rect, bool withShadow = true);
  // The layer's shadow alone, for a layer drawn at `rect`.
  static void paintShadow(CALayer& layer, class QPainter& painter, const QRectF& rect);
  // What the layer draws over `size` points (a running transition mixed in), without its shadow
  // and opacity, at `scale` pixels per point; `drawn` is told the contents' pixel memory.
  static QImage content(CALayer& layer, const QSizeF& size, qreal scale, const uint8_t** drawn = nullptr);
};

// A plain view's widget: draws the view's layer; marks the widget as ours for event routing.
class ViewWidget : public QWidget {
 public:
  explicit ViewWidget(NSView* view);
  NSView* view;

 protected:
  void paintEvent(QPaintEvent*) override;
};

struct ViewBacking {
  explicit ViewBacking(QWidget* w);
  ~ViewBacking();
  QPointer<QWidget> widget;
  // Where the children of this view go (a scroll view's document area).
  QPointer<QWidget> childArea;
};

class WindowWidget : public QMainWindow {
 public:
  explicit WindowWidget(NSWindow* window);
  NSWindow* window;
  bool applying = false;  // set while the model moves the widget

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
};

struct WindowBacking {
  explicit WindowBacking(NSWindow* window);
  ~WindowBacking();
  QPointer<WindowWidget> widget;
  QPointer<QWidget> central;
  QPointer<QMenuBar> menuBar;
  std::weak_ptr<NSMenu> shownMenu;
  // Heights of the strips above the content (menu bar, toolbar).
  double topStrip() const;
  void rebuildMenuBar();
};

struct MenuBacking {
  explicit MenuBacking(NSMenu* menu) : menu(menu) {}
  ~MenuBacking();
  NSMenu* menu;
  QPointer<QMenu> qmenu;
  // The Qt menu, made on first use; rebuilt from the items every time it is about to show.
  QMenu* ensure();
  void rebuild();
};

struct ToolbarBacking {
  QPointer<QToolBar> bar;
  ~ToolbarBacking();
};

// The window-server model.
struct WindowServer {
  static WindowServer& shared();
  std::vector<std::weak_ptr<NSWindow>> all;     // every live window
  std::vector<std::weak_ptr<NSWindow>> order;   // on screen, front to back
  std::weak_ptr<NSWindow> key, main;
  int nextNumber = 1;
  // The Qt windows the model asked to activate, oldest first. Qt reports each activation later;
  // one that a newer request has overtaken is an echo, not the person's choice, and must not
  // take the keys back (two panels made key in a row would otherwise trade them for ever).
  // Ordering a window in may make the toolkit activate it too; that never makes it key.
  struct ActivationRequest {
    QPointer<QWidget> widget;
    bool fromShow = false;
  };
  std::deque<ActivationRequest> activationRequests;
  void noteActivationRequest(QWidget* widget, bool fromShow);
  // Whether the activation Qt reports for `widget` is an echo of an own request (an overtaken
  // one, or one of ordering in); forgets the requests up to it.
  bool staleActivation(QWidget* widget);
  // After such an echo gave the window manager's focus to `echoed`: the key window and the
  // stacking order are asked for again, so the screen ends as the model has it.
  void reassertKey(NSWindow* echoed);

  std::vector<std::shared_ptr<NSWindow>> ordered();
  void remove(NSWindow* window);
  // Places the window in front of (or behind) every window of its level, or next to another.
  void place(const std::shared_ptr<NSWindow>& window, NSWindowOrderingMode mode, int relativeTo);
  void setKey(const std::shared_ptr<NSWindow>& window);
  void setMain(const std::shared_ptr<NSWindow>& window);
  // After a window left the screen: the next key and main windows.
  void chooseNewKeyAndMain(NSWindow* leaving);
  // Recomputes every window's occlusion state and tells the ones that changed.
  void updateOcclusion();
  // Restacks the Qt windows to the model's order.
  void syncStacking();
};

// Whether `rect` keeps any area outside the union of `covers` (within `clip`).
bool hasUncoveredArea(const CGRect& rect, const std::vector<CGRect>& covers);

}  // namespace ui
