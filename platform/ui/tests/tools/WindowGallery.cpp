// A window with an opener for each other kind of window the layer shows (a second window, a
// panel, a panel on every desktop, a panel without a title bar that moves by its background, a sheet, an alert, an alert with the application's icon, an open panel, a pop-up button's list, a context menu, the context
// menu of a table's row, a tool tip, a menu of the menu bar), for the real-display test to open as a person would. Prints "at <name>
// <x> <y>" with the screen centre of each opener, then "ready"; "shown <x> <y> <w> <h>" for
// every window of the toolkit that comes on screen; "live will <w> <h> live" and "live did <w> <h>
// still" around a drag of the gallery's frame.
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Menu.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/tools/GalleryOutput.h"

using namespace ui;

namespace {

using gallery::say;

// Reports each top-level Qt window once it is on screen and its place has held for a while, and
// again after every later move or resize, so the test always knows where the window is now.
class ShownReporter : public QObject {
 public:
  ShownReporter() { QObject::connect(&timer_, &QTimer::timeout, this, [this] { look(); }); }
  bool eventFilter(QObject* object, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(object);
    if (event->type() == QEvent::Show && widget && widget->isWindow() && !tracked_.count(widget)) {
      tracked_[widget] = Tracked{QPointer<QWidget>(widget), ++count_, {}, {}};
      if (!timer_.isActive()) timer_.start(250);
    }
    if (event->type() == QEvent::Hide && widget) tracked_.erase(widget);
    return false;
  }
  // Whether a window was reported since it showed.
  bool reported(QWidget* w) const {
    auto it = tracked_.find(w);
    return it != tracked_.end() && !it->second.reportedAt.isNull();
  }

 private:
  struct Tracked {
    QPointer<QWidget> widget;
    int number;
    QRect lastLook, reportedAt;
  };
  void look() {
    for (auto it = tracked_.begin(); it != tracked_.end();) {
      Tracked& t = it->second;
      if (!t.widget || !t.widget->isVisible()) {
        it = tracked_.erase(it);
        continue;
      }
      const QRect g = t.widget->frameGeometry();
      if (g == t.lastLook && g != t.reportedAt) {
        t.reportedAt = g;
        say("shown " + std::to_string(g.x()) + " " + std::to_string(g.y()) + " " + std::to_string(g.width()) + " " +
            std::to_string(g.height()) + " " + std::to_string(t.number));
      }
      t.lastLook = g;
      ++it;
    }
  }
  std::map<QWidget*, Tracked> tracked_;
  QTimer timer_;
  int count_ = 0;
};

std::shared_ptr<NSTextField> label(const std::string& text, CGRect frame) {
  auto l = NSTextField::labelWithString(text);
  l->setFrame(frame);
  return l;
}

std::shared_ptr<NSWindow> windowWithText(bool panel, const std::string& title, const std::string& text) {
  const CGRect frame(300, 300, 420, 180);
  const auto style = NSWindowStyle::titled | NSWindowStyle::closable;
  std::shared_ptr<NSWindow> w = panel ? std::shared_ptr<NSWindow>(NSPanel::make(frame, style)) : NSWindow::make(frame, style);
  w->setTitle(title);
  w->isReleasedWhenClosed = false;
  w->contentView()->addSubview(label(text, CGRect(30, 70, 360, 40)));
  return w;
}

std::string centre(NSView& view) {
  QWidget* w = view.backing().widget;
  QPoint g = w->mapToGlobal(w->rect().center());
  return std::to_string(g.x()) + " " + std::to_string(g.y());
}

// A list whose context menu names the row under the click; its last row's cell has a tool tip.
class RowList : public NSView, public NSTableViewDataSource, public NSMenuDelegate {
 public:
  static std::shared_ptr<RowList> make(CGRect frame) {
    auto v = std::shared_ptr<RowList>(new RowList());
    v->init(frame);
    v->table = NSTableView::make(v->bounds());
    v->table->addTableColumn({"name", "Ad", frame.width() - 20});
    v->addSubview(v->table);
    v->table->dataSource = v;
    v->menu = NSMenu::make();
    v->menu->delegate = v;
    v->table->reloadData();
    return v;
  }
  std::shared_ptr<NSMenu> menuForEvent(const NSEvent& event) override {
    row_ = table->rowAtPoint(table->convertPointFromView(event.locationInWindow, nullptr));
    return menu;
  }
  void menuNeedsUpdate(NSMenu& m) override {
    m.removeAllItems();
    m.addItemWithTitle(row_ >= 0 ? names_[size_t(row_)] + " satırının menüsü" : "Satır yok", "");
  }
  int numberOfRowsInTableView(NSTableView&) override { return int(names_.size()); }
  std::string objectValueFor(NSTableView&, const NSTableColumn&, int row) override { return names_[size_t(row)]; }
  std::string toolTipFor(NSTableView&, const NSTableColumn&, int row) override {
    return row == 2 ? "Fedora kurulum notu" : std::string();
  }
  // The screen centre of a row.
  std::string centreOfRow(int row) const {
    CGRect r = table->rectOfRow(row);
    CGPoint w = table->convertPointToView({r.midX(), r.midY()}, nullptr);
    QWidget* root = table->window()->backing().widget;
    QPoint g = root->mapToGlobal(QPoint(int(w.x), int(root->height() - w.y)));
    return std::to_string(g.x()) + " " + std::to_string(g.y());
  }
  std::shared_ptr<NSTableView> table;

 private:
  RowList() = default;
  std::vector<std::string> names_{"Debian", "Ubuntu", "Fedora"};
  int row_ = -1;
};

// Says when the person's drag of the gallery's frame starts and ends a live resize.
class LiveResizeLog : public NSWindowDelegate {
 public:
  void windowWillStartLiveResize(NSWindow& w) override { say("live will " + size(w)); }
  void windowDidEndLiveResize(NSWindow& w) override { say("live did " + size(w)); }

 private:
  static std::string size(NSWindow& w) {
    return std::to_string(int(w.frame().width())) + " " + std::to_string(int(w.frame().height())) +
           (w.inLiveResize() ? " live" : " still");
  }
};

}  // namespace

int main() {
  auto& app = NSApplication::shared();
  auto* reporter = new ShownReporter();
  qApp->installEventFilter(reporter);
  auto mainMenu = NSMenu::make();
  auto file = mainMenu->addItemWithTitle("Dosya", "");
  auto fileMenu = NSMenu::make("Dosya");
  fileMenu->addItemWithTitle("Merhaba dünya", "hello:");
  fileMenu->addItemWithTitle("Kapat", "");
  file->setSubmenu(fileMenu);
  app.setMainMenu(mainMenu);

  auto window = NSWindow::make(CGRect(60, 300, 760, 300), NSWindowStyle::titled | NSWindowStyle::closable);
  window->setTitle("Pencere galerisi");
  auto liveLog = std::make_shared<LiveResizeLog>();
  window->setDelegate(liveLog);
  std::vector<std::shared_ptr<NSWindow>> opened;
  std::shared_ptr<NSWindow> sheet;
  window->setActionHandler("hello:", [](NSObject*) { say("menu hello"); });
  window->setActionHandler("window:", [&](NSObject*) {
    opened.push_back(windowWithText(false, "İkinci pencere", "Pencerenin kendi metni"));
    opened.back()->makeKeyAndOrderFront();
  });
  window->setActionHandler("panel:", [&](NSObject*) {
    opened.push_back(windowWithText(true, "Yardımcı panel", "Panelin kendi metni"));
    opened.back()->makeKeyAndOrderFront();
  });
  // A panel on every desktop, out of pagers and the window cycle, as the runner's toasts are.
  window->setActionHandler("everywhere:", [&](NSObject*) {
    opened.push_back(windowWithText(true, "Her masaüstü paneli", "Her masaüstünde görünür"));
    opened.back()->setCollectionBehavior(NSWindowCollection::canJoinAllSpaces | NSWindowCollection::transient |
                                         NSWindowCollection::ignoresCycle);
    opened.back()->makeKeyAndOrderFront();
  });
  // A panel without a title bar that the person moves by dragging its background.
  window->setActionHandler("movable:", [&](NSObject*) {
    auto panel = NSPanel::make(CGRect(900, 700, 300, 120), NSWindowStyle::nonactivatingPanel);
    panel->setTitle("Taşınır panel");
    panel->isReleasedWhenClosed = false;
    panel->isMovableByWindowBackground = true;
    panel->contentView()->setWantsLayer(true);
    panel->contentView()->layer()->backgroundColor = NSColor{0.55, 0.75, 0.55, 1};
    panel->contentView()->addSubview(label("Zeminden taşınır", CGRect(20, 70, 260, 30)));
    opened.push_back(panel);
    panel->orderFront();
  });
  window->setActionHandler("sheet:", [&](NSObject*) {
    sheet = windowWithText(false, "Sayfa", "Sayfanın kendi metni");
    window->beginSheet(sheet, [](NSModalResponse) { say("sheet ended"); });
  });
  window->setActionHandler("appAlert:", [&app](NSObject*) {
    // No icon of its own: the application's, of fewer pixels than points (as one drawn at a
    // quarter of its size), its left half green and its right half blue.
    std::vector<uint8_t> px(64 * 64 * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
      const bool left = (i / 4) % 64 < 32;
      px[i] = left ? 50 : 230;
      px[i + 1] = left ? 180 : 75;
      px[i + 2] = 25;
      px[i + 3] = 255;
    }
    auto icon = std::make_shared<NSImage>(64, 64, std::move(px));
    icon->setSize({256, 256});
    app.setApplicationIconImage(icon);
    auto alert = NSAlert::make();
    alert->messageText = "Bilginin başlığı";
    alert->informativeText = "Uygulamanın simgesi burada";
    alert->addButtonWithTitle("Tamam");
    say("alert answered " + std::to_string(alert->runModal()));
  });
  window->setActionHandler("alert:", [](NSObject*) {
    auto alert = NSAlert::make();
    alert->messageText = "Uyarının başlığı";
    alert->informativeText = "Açıklama satırı burada";
    // A blue square for an icon beside the texts, and a destructive button drawn in red.
    alert->icon = NSImage::filled(48, 48, NSColor{0.1, 0.3, 0.9, 1});
    alert->addButtonWithTitle("Tamam");
    alert->addButtonWithTitle("Sil")->setHasDestructiveAction(true);
    say("alert answered " + std::to_string(alert->runModal()));
  });
  window->setActionHandler("open:", [](NSObject*) {
    auto panel = NSOpenPanel::openPanel();
    panel->title = "Dosya seçimi";
    if (const char* folder = std::getenv("GALLERY_FOLDER")) panel->directoryURL = folder;
    say("open answered " + std::to_string(panel->runModal()));
  });

  auto content = window->contentView();
  const std::vector<std::pair<std::string, std::string>> openers{
      {"Pencere", "window:"}, {"Panel", "panel:"}, {"Sayfa", "sheet:"}, {"Uyarı", "alert:"}, {"Aç", "open:"},
      {"Bilgi", "appAlert:"}};
  std::vector<std::shared_ptr<NSButton>> buttons;
  for (size_t i = 0; i < openers.size(); ++i) {
    auto b = NSButton::make(openers[i].first, openers[i].second);
    b->setFrame(CGRect(20 + double(i) * 122, 230, 112, 32));
    content->addSubview(b);
    buttons.push_back(b);
  }
  auto everywhere = NSButton::make("Her yerde", "everywhere:");
  everywhere->setFrame(CGRect(20, 90, 160, 32));
  content->addSubview(everywhere);
  auto movable = NSButton::make("Taşınır", "movable:");
  movable->setFrame(CGRect(200, 90, 120, 32));
  content->addSubview(movable);
  auto popUp = NSPopUpButton::make({"Birinci seçenek", "İkinci seçenek"});
  popUp->addSeparatorItem();  // drawn as a line across the list
  popUp->addItemWithTitle("Üçüncü seçenek");
  popUp->setFrame(CGRect(20, 150, 220, 30));
  // Items may carry a picture before their title; the list must still show every title.
  popUp->setImageOfItemAtIndex(1, systemSymbolImage("macwindow", {}, {13, NSSymbolWeight::medium}));
  content->addSubview(popUp);
  auto tipArea = NSView::make(CGRect(280, 140, 180, 50));
  tipArea->setWantsLayer(true);
  tipArea->layer()->backgroundColor = NSColor{0.55, 0.7, 0.85, 1};
  tipArea->setToolTip("Küçük ipucu yazısı");
  content->addSubview(tipArea);
  auto contextArea = NSView::make(CGRect(500, 140, 220, 50));
  contextArea->setWantsLayer(true);
  contextArea->layer()->backgroundColor = NSColor{0.85, 0.7, 0.55, 1};
  contextArea->menu = NSMenu::make();
  contextArea->menu->addItemWithTitle("Bağlam menüsü birinci", "");
  contextArea->menu->addItemWithTitle("Bağlam menüsü ikinci", "");
  content->addSubview(contextArea);
  auto rowList = RowList::make(CGRect(500, 20, 220, 110));
  content->addSubview(rowList);
  window->makeKeyAndOrderFront();

  // The openers' places count once the window manager has placed the gallery's window.
  std::function<void()> announce = [&] {
    if (!reporter->reported(window->backing().widget)) {
      runloop::DispatchQueue::main()->asyncAfter(0.25, announce);
      return;
    }
    for (size_t i = 0; i < buttons.size(); ++i) say("at " + openers[i].first + " " + centre(*buttons[i]));
    say("at popup " + centre(*popUp));
    say("at everywhere " + centre(*everywhere));
    say("at movable " + centre(*movable));
    say("at tooltip " + centre(*tipArea));
    say("at context " + centre(*contextArea));
    say("at tablerow " + rowList->centreOfRow(1));
    say("at tiprow " + rowList->centreOfRow(2));
    QWidget* bar = window->backing().menuBar;
    QRect first = bar && !bar->actions().isEmpty() ? static_cast<QMenuBar*>(bar)->actionGeometry(bar->actions().front())
                                                   : QRect();
    QPoint g = bar ? bar->mapToGlobal(first.center()) : QPoint();
    say("at menubar " + std::to_string(g.x()) + " " + std::to_string(g.y()));
    say("ready");
  };
  runloop::DispatchQueue::main()->asyncAfter(1.0, announce);
  app.run();
  return 0;
}
