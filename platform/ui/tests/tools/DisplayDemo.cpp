// A window with a menu bar, a toolbar, a table and a surface view, shown on a real display for
// the display test. Prints one line per handled event on standard output, and "ready" with the
// screen positions of its parts once it is on screen.
#include <QMenuBar>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <cstdio>

#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Menu.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/tests/tools/DemoPattern.h"
#include "platform/ui/tests/tools/GalleryOutput.h"

using namespace ui;

namespace {

using gallery::say;

// Turns the clicks and keys that reach the surface's area into output lines, so a test can compare
// what it sent with what arrived.
class SurfaceView : public NSView {
 public:
  static std::shared_ptr<SurfaceView> make(CGRect frame) {
    auto v = std::shared_ptr<SurfaceView>(new SurfaceView());
    v->init(frame);
    return v;
  }
  // main makes this view the window's first responder; accepting that role is what lets keyDown
  // receive the keys.
  bool acceptsFirstResponder() const override { return true; }
  void mouseDown(const NSEvent& e) override {
    // The event carries window coordinates, and the null view stands for the window. The printed
    // point is therefore relative to this view, with fractions cut off by the int casts.
    CGPoint p = convertPointFromView(e.locationInWindow, nullptr);
    say("surface mouseDown " + std::to_string(int(p.x)) + " " + std::to_string(int(p.y)) +
        " clicks " + std::to_string(e.clickCount));
  }
  void keyDown(const NSEvent& e) override {
    say("surface keyDown " + std::to_string(e.keyCode) + " " + e.characters);
  }
};

struct Rows : NSTableViewDataSource {
  int numberOfRowsInTableView(NSTableView&) override { return 3; }
  std::string objectValueFor(NSTableView&, const NSTableColumn&, int row) override {
    // The row indexes this array directly, so its length and the count returned above must change
    // together.
    const char* names[] = {"Windows 11", "Ubuntu", "Fedora"};
    return names[row];
  }
};

struct Items : NSToolbarDelegate {
  // This identifier is also the object name by which main looks up the tool button.
  std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar&) override { return {"run"}; }
  std::shared_ptr<NSToolbarItem> itemForItemIdentifier(NSToolbar&, const std::string& id, bool) override {
    auto item = NSToolbarItem::make(id);
    item->label = "Çalıştır";
    item->action = "run:";
    return item;
  }
};

// r must be in w's own coordinates, because mapToGlobal starts from w's top-left corner.
std::string centre(QWidget* w, QRect r) {
  QPoint g = w->mapToGlobal(r.center());
  return std::to_string(g.x()) + " " + std::to_string(g.y());
}

}  // namespace

int main() {
  auto& app = NSApplication::shared();
  auto mainMenu = NSMenu::make();
  auto file = mainMenu->addItemWithTitle("Dosya", "");
  auto fileMenu = NSMenu::make("Dosya");
  fileMenu->addItemWithTitle("Merhaba", "hello:");
  file->setSubmenu(fileMenu);
  app.setMainMenu(mainMenu);

  auto window = NSWindow::make(CGRect(100, 100, 640, 420), NSWindowStyle::titled | NSWindowStyle::closable);
  window->setTitle("Kelto ekran testi");
  auto items = std::make_shared<Items>();
  auto toolbar = NSToolbar::make("demo.toolbar");
  toolbar->setDelegate(items);
  window->setToolbar(toolbar);
  window->setActionHandler("hello:", [](NSObject*) { say("menu hello"); });
  window->setActionHandler("run:", [](NSObject*) { say("toolbar run"); });
  // Only the table is given this action, which is why the sender can be cast to a table view
  // without a check.
  window->setActionHandler("rowClicked:", [](NSObject* s) {
    say("table row " + std::to_string(static_cast<NSTableView*>(s)->clickedRow()));
  });

  auto rows = std::make_shared<Rows>();
  auto table = NSTableView::make(CGRect(10, 10, 300, 150));
  table->addTableColumn({"name", "Ad", 250});
  table->dataSource = rows;
  table->action = "rowClicked:";
  table->reloadData();
  window->contentView()->addSubview(table);

  auto s = surface::IOSurface::make({.width = uitest::kDemoSurfaceWidth,
                                     .height = uitest::kDemoSurfaceHeight,
                                     .pixelFormat = surface::IOSurface::formatBGRA});
  s->lock(false);
  for (int y = 0; y < s->height(); ++y) {
    // Rows are stepped by bytesPerRow, not width times 4, since a row may be padded at its end.
    auto* row = reinterpret_cast<uint32_t*>(s->baseAddress() + size_t(y) * size_t(s->bytesPerRow()));
    // For example, x = 16, y = 0 gives red 80 (0x50), green 0 and blue 0xe0, so the word is
    // 0xff5000e0.
    for (int x = 0; x < s->width(); ++x) row[x] = uitest::demoPixel(x, y);
  }
  s->unlock(false);
  auto view = SurfaceView::make(CGRect(340, 20, uitest::kDemoSurfaceWidth, uitest::kDemoSurfaceHeight));
  view->setWantsLayer(true);
  view->layer()->setContents(s);
  window->contentView()->addSubview(view);
  window->makeKeyAndOrderFront();
  window->makeFirstResponder(view);

  // Capturing main's locals by reference works because app.run() below keeps main's frame alive
  // while this block runs.
  runloop::DispatchQueue::main()->asyncAfter(1.0, [&] {
    QWidget* surfaceWidget = view->backing().widget;
    QPoint sv = surfaceWidget->mapToGlobal(QPoint(0, 0));
    auto* qtTable = qobject_cast<QTableWidget*>(table->backing().widget.data());
    // visualRect answers in the viewport's coordinates, so the viewport, not the table widget, has
    // to do the mapping to the screen.
    QWidget* viewport = qtTable->viewport();
    // Row 1 is the middle one, "Ubuntu"; a click at its centre should print "table row 1".
    QRect row1 = qtTable->visualRect(qtTable->model()->index(1, 0));
    auto* bar = toolbar->backing().bar.data();
    auto* button = bar->findChild<QToolButton*>("run");
    // The menu bar is there with its menu.
    QMenuBar* menuBar = window->backing().menuBar;
    // One action is expected, for the single "Dosya" menu. A mismatch only adds a line; "ready"
    // still follows.
    if (!menuBar || menuBar->actions().size() != 1) say("no menu bar");
    // The surface is given by its top-left corner, so a pixel's offset can be added to it; the row
    // and the tool button are given by their centres, ready to click.
    say("ready surface " + std::to_string(sv.x()) + " " + std::to_string(sv.y()) + " row " +
        centre(viewport, row1) + " tool " + centre(button, button->rect()));
  });
  app.run();
  return 0;
}
