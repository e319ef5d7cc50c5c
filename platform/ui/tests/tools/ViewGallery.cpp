// A window with what the layer draws beyond plain controls: a label in orange, a right-aligned
// label, a table whose cells show pictures, a long list scrolled to one of its last rows, a
// split view whose divider is saved under "gallery.split", a red square that fades out over 6 s
// when clicked, one word in a 26-point and an 11-point face, and a long path truncated in its
// middle, and a table whose keys are monospaced and whose path is truncated in its middle.
// Prints "rect <name> <x> <y> <w> <h>" (screen
// areas), "at divider <x> <y>", then "ready"; "divider <position>" at the start and whenever the
// divider has moved; "fading <n>" when the square's n-th fade starts and "faded <n>" when it is
// over (a click after a fade shows the square again and fades it anew).
#include <QApplication>
#include <QTableWidget>
#include <QWidget>
#include <cmath>
#include <cstdio>
#include <functional>

#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Timer.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/SplitView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/tools/GalleryOutput.h"

using namespace ui;

namespace {

using gallery::say;
using gallery::screenRect;

class Pictures : public NSTableViewDataSource {
 public:
  int numberOfRowsInTableView(NSTableView&) override { return 3; }
  std::string objectValueFor(NSTableView&, const NSTableColumn& column, int row) override {
    static const char* names[] = {"Debian", "Ubuntu", "Fedora"};
    return column.identifier == "thumb" ? "" : names[row];
  }
  std::shared_ptr<NSImage> imageValueFor(NSTableView&, const NSTableColumn& column, int) override {
    if (column.identifier != "thumb") return nullptr;
    auto image = NSImage::filled(144, 90, NSColor{0.85, 0.1, 0.1, 1});
    image->setSize({72, 45});
    return image;
  }
};

class LongList : public NSTableViewDataSource {
 public:
  int numberOfRowsInTableView(NSTableView&) override { return 30; }
  std::string objectValueFor(NSTableView&, const NSTableColumn&, int row) override {
    return "Satır " + std::to_string(row);
  }
};

// Keys in the monospaced font (narrow letters, then wide ones) beside a path cut in its middle.
class StyledCells : public NSTableViewDataSource {
 public:
  int numberOfRowsInTableView(NSTableView&) override { return 2; }
  std::string objectValueFor(NSTableView&, const NSTableColumn& column, int row) override {
    if (column.identifier == "keys") return row == 0 ? "iiiiiiii" : "MMMMMMMM";
    return row == 0 ? "/Users/ayse/Sanal Makineler/Windows 11 Pro ARM.vm/disk.img" : "~/Belgeler";
  }
  std::optional<NSFont> fontFor(NSTableView&, const NSTableColumn& column, int) override {
    if (column.identifier != "keys") return std::nullopt;
    return NSFont::monospacedSystemFontOfSize(12, NSFontWeight::medium);
  }
  std::optional<NSLineBreakMode> lineBreakModeFor(NSTableView&, const NSTableColumn& column, int) override {
    return column.identifier == "path" ? NSLineBreakMode::byTruncatingMiddle : NSLineBreakMode::byTruncatingTail;
  }
};

// A cell's area on the screen.
std::string cellRect(NSTableView& table, int row, int column) {
  auto* t = qobject_cast<QTableWidget*>(table.backing().widget.data());
  QRect r = t->visualRect(t->model()->index(row, column));
  QPoint g = t->viewport()->mapToGlobal(r.topLeft());
  return std::to_string(g.x()) + " " + std::to_string(g.y()) + " " + std::to_string(r.width()) + " " +
         std::to_string(r.height());
}

std::shared_ptr<NSView> pane(NSColor colour, const std::string& text, double width) {
  auto v = NSView::make(CGRect(0, 0, width, 300));
  v->setWantsLayer(true);
  v->layer()->backgroundColor = colour;
  auto l = NSTextField::labelWithString(text);
  l->setFrame(CGRect(10, 140, 100, 24));
  v->addSubview(l);
  return v;
}

// Fades out on a click, as the toasts and overlays do.
class FadingSquare : public NSView {
 public:
  static std::shared_ptr<FadingSquare> make(CGRect frame) {
    auto v = std::shared_ptr<FadingSquare>(new FadingSquare());
    v->init(frame);
    v->setWantsLayer(true);
    v->layer()->backgroundColor = NSColor{0.9, 0.05, 0.05, 1};
    return v;
  }
  void mouseDown(const NSEvent&) override {
    // One fade at a time; a test that missed the middle of one clicks for another.
    if (fading_) return;
    fading_ = true;
    const int n = ++fades_;
    setAlphaValue(1);
    say("fading " + std::to_string(n));
    NSAnimationContext::runAnimationGroup(
        [this](NSAnimationContext& context) {
          context.duration = 6;
          animator()->setAlphaValue(0);
        },
        [this, n] {
          fading_ = false;
          say("faded " + std::to_string(n));
        });
  }

 private:
  bool fading_ = false;
  int fades_ = 0;
};

}  // namespace

int main() {
  auto& app = NSApplication::shared();
  // The top 140 points (above 520) hold the right-aligned label and the long list.
  auto window = NSWindow::make(CGRect(40, 60, 760, 660), NSWindowStyle::titled | NSWindowStyle::closable);
  window->setTitle("Görünüm galerisi");
  auto content = window->contentView();

  auto warning = NSTextField::labelWithString("Turuncu uyarı metni");
  warning->setFrame(CGRect(20, 360, 320, 30));
  warning->setTextColor(NSColor{1, 0.584, 0, 1});
  content->addSubview(warning);

  auto source = std::make_shared<Pictures>();
  auto table = NSTableView::make(CGRect(20, 20, 300, 320));
  table->addTableColumn({"thumb", "Resim", 90});
  table->addTableColumn({"name", "Ad", 180});
  table->setRowHeight(60);
  table->dataSource = source;
  content->addSubview(table);
  table->reloadData();

  auto split = NSSplitView::make(CGRect(340, 20, 400, 300));
  split->setDividerStyle(NSSplitView::DividerStyle::thick);
  split->setAutosaveName("gallery.split");
  split->addSplitViewItem({pane(NSColor{0.55, 0.7, 0.9, 1}, "Sol bölme", 150), 80, 300});
  split->addSplitViewItem({pane(NSColor{0.6, 0.85, 0.6, 1}, "Sağ bölme", 250), 80});
  content->addSubview(split);
  auto square = FadingSquare::make(CGRect(380, 335, 120, 70));
  content->addSubview(square);

  auto large = NSTextField::labelWithString("Duraklatıldı");
  large->setFont(NSFont::systemFontOfSize(26, NSFontWeight::semibold));
  large->setFrame(CGRect(20, 460, 240, 40));
  auto small = NSTextField::labelWithString("Duraklatıldı");
  small->setFont(NSFont::systemFontOfSize(11));
  small->setFrame(CGRect(20, 420, 240, 30));
  auto path = NSTextField::labelWithString("/Users/ayse/Sanal Makineler/Windows 11 Pro ARM.vm/disk.img");
  path->setFont(NSFont::systemFontOfSize(13));
  path->setLineBreakMode(NSLineBreakMode::byTruncatingMiddle);
  path->setFrame(CGRect(340, 440, 260, 30));
  for (auto& l : {large, small, path}) content->addSubview(l);
  auto right = NSTextField::labelWithString("Sağa yaslı");
  right->setFrame(CGRect(20, 600, 320, 30));
  right->setAlignment(NSTextField::Alignment::right);
  content->addSubview(right);
  auto longSource = std::make_shared<LongList>();
  auto list = NSTableView::make(CGRect(380, 525, 360, 125));
  list->addTableColumn({"name", "Ad", 300});
  list->setRowHeight(28);
  list->dataSource = longSource;
  content->addSubview(list);
  list->reloadData();
  list->scrollRowToVisible(27);  // before the window is on screen
  auto styledSource = std::make_shared<StyledCells>();
  auto styled = NSTableView::make(CGRect(20, 505, 350, 90));
  styled->addTableColumn({"keys", "Tuşlar", 110});
  styled->addTableColumn({"path", "Yol", 220});
  styled->setRowHeight(26);
  styled->dataSource = styledSource;
  content->addSubview(styled);
  styled->reloadData();
  window->makeKeyAndOrderFront();

  double reported = -1;
  auto timer = runloop::Timer::scheduled(0.2, true, [&](runloop::Timer&) {
    double p = split->positionOfDivider(0);
    if (p != reported) {
      reported = p;
      say("divider " + std::to_string(int(std::lround(p))));
    }
  });
  // The areas count once the window manager has placed the window: its place must hold over two
  // looks a quarter of a second apart (a busy machine may place it late).
  QRect lastLook;
  std::function<void()> announce = [&] {
    const QRect now = window->backing().widget->frameGeometry();
    if (now != lastLook) {
      lastLook = now;
      runloop::DispatchQueue::main()->asyncAfter(0.25, announce);
      return;
    }
    say("rect label " + screenRect(*warning));
    say("rect table " + screenRect(*table));
    say("rect split " + screenRect(*split));
    say("rect fade " + screenRect(*square));
    say("rect large " + screenRect(*large));
    say("rect small " + screenRect(*small));
    say("rect path " + screenRect(*path));
    say("rect right " + screenRect(*right));
    say("rect list " + screenRect(*list));
    say("rect narrowkeys " + cellRect(*styled, 0, 0));
    say("rect widekeys " + cellRect(*styled, 1, 0));
    say("rect pathcell " + cellRect(*styled, 0, 1));
    QWidget* w = split->backing().widget;
    QPoint g = w->mapToGlobal(QPoint(int(split->positionOfDivider(0) + split->dividerThickness() / 2), 150));
    say("at divider " + std::to_string(g.x()) + " " + std::to_string(g.y()));
    say("ready");
  };
  runloop::DispatchQueue::main()->asyncAfter(1.0, announce);
  app.run();
  return 0;
}
