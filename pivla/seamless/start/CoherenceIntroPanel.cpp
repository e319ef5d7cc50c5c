/*
 * Builds, pages and closes a small introduction window. make() configures the window, lays out the
 * lasting controls, installs a key monitor and then shows the starting page. The dots, the buttons
 * and the keys first move the shared pager and then call showPage(), which rebuilds the page view
 * and brings picture, dots and buttons into line with the pager's index. Pictures and label
 * colours are fixed when drawn, so a change of appearance has to repaint them. Closing goes
 * through finish(), which reports the result before the fade and closes the window after it.
 */
#include "pivla/seamless/start/CoherenceIntroPanel.h"

#include <cmath>

#include "VMBrand/AppIcon.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/NSFont.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Animation.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/SymbolImage.h"

namespace pivla::seamless {

namespace {

using davoz::CoherenceIntro::Page;
using graphics::CGColor;

// Resolved for one appearance at the time of the call, so a picture painted with it keeps that
// shade until it is painted again.
CGColor accentOf(graphics::Appearance a) { return graphics::resolve(graphics::SystemColor::controlAccent, a); }

// A premultiplied bitmap of `size` points in flipped coordinates, handed to `paint`.
template <typename Paint>
std::shared_ptr<ui::NSImage> paintFlipped(CGSize size, Paint&& paint) {
  // One pixel per point, rounded and never below 1: a width of 0.4 rounds to 0 and becomes 1.
  int w = std::max(1, int(std::lround(size.width))), h = std::max(1, int(std::lround(size.height)));
  auto bitmap = graphics::CGBitmapContext::create(w, h, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return nullptr;
  // Together the two transforms map y to h - y, so y grows downwards for the painter: with h = 30,
  // a point at y = 3 lands on bitmap row 27.
  bitmap->translateBy(0, h);
  bitmap->scaleBy(1, -1);
  paint(*bitmap);
  return vmbrand::AppIcon::imageFrom(*bitmap->makeImage());
}

// Text centred on a point of a flipped context.
void centredText(graphics::CGContext& cx, const std::string& s, CGPoint c, const graphics::NSFont& font, CGColor color) {
  CGSize box = graphics::textSize(s, font);
  cx.saveGState();
  // The context is flipped, so text drawn directly would stand on its head. The origin moves to
  // the box's lower left corner and the axis is turned back just for this text. A box of 8 × 16
  // centred on (15, 15) starts at (11, 23) and reaches up to y = 7.
  cx.translateBy(c.x - box.width / 2, c.y + box.height / 2);
  cx.scaleBy(1, -1);
  cx.drawText(s, CGPoint{0.0, 0.0}, font, color);
  cx.restoreGState();
}

// Gives "1. title: detail" for a numbered row and "title: detail" for a symbol row, whose symbol
// name is not read out. Both the row's accessibility label and pageTexts_ use it.
std::string rowAccessibility(const IntroRow& r) {
  std::string head = r.lead.isNumber() ? std::to_string(std::get<int>(r.lead.value)) + ". " : "";
  return head + r.title + ": " + r.detail;
}

// Flipped so that the page and its rows can be laid out from the top down with a growing y.
std::shared_ptr<ui::NSView> flippedView(CGRect frame) {
  auto v = ui::NSView::make(frame);
  v->setFlipped(true);
  return v;
}

}  // namespace

// Builds the texts afresh at each call and keeps no state; showPage() takes title and picture
// label from it, makePageView() the rest. The host is 240 high and four rows need 158 of that,
// title and gaps 48, so the body of a four-row page has 34 points, about two lines.
IntroPageContent introPageContent(Page page) {
  switch (page) {
    case Page::windows:
      return {"Windows uygulamaları artık Mac pencereleri",
              "Windows masaüstü gizlenir; açtığınız her Windows uygulaması kendi penceresinde, Mac uygulamalarınızın "
              "yanında görünür. Bu pencereleri Mac pencereleri gibi taşıyıp öne getirebilir ve küçültebilirsiniz.",
              "Resim: solda Windows masaüstünü gösteren VM penceresi, sağda aynı uygulamalar Mac masaüstünde ayrı "
              "pencereler olarak.",
              {{IntroLead::symbol("rectangle.on.rectangle"), "Her uygulama ayrı pencere",
                "Windows masaüstü ve duvar kâğıdı yerine Mac masaüstünüzü görürsünüz."},
               {IntroLead::symbol("menubar.dock.rectangle"), "Menü çubuğu ve Dock yerinde",
                "Büyütülen Windows pencereleri Mac menü çubuğu ile Dock arasına sığar."}}};
    case Page::integration:
      return {"Başlat menüsü, tepsi ve bildirimler",
              "Görev çubuğunda bulduklarınız Kesintisiz Mod'da Mac'teki yerlerine taşınır:",
              "Resim: Mac menü çubuğunda Windows Uygulamaları menüsü ve tepsi simgesi, sağ üstte bir bildirim, Dock'ta "
              "Windows uygulama simgesi ve menüsü.",
              {{IntroLead::number(1), "Windows Uygulamaları menüsü",
                "Menü çubuğunda; Başlat menünüzdeki uygulamaları listeler."},
               {IntroLead::number(2), "Sistem tepsisi", "Windows tepsi simgeleri menü çubuğundaki simgenin menüsünde."},
               {IntroLead::number(3), "Bildirimler", "Windows bildirimleri Mac bildirimleri olarak gelir."},
               {IntroLead::number(4), "Dock menüsü", "Dock simgesine sağ tıklayın: açık pencereler ve uygulamalar."}}};
    case Page::windowMode:
      return {"Pencere moduna dönmek için",
              "Windows masaüstünü yeniden görmek istediğinizde VM tek bir pencerede açılır. Şunlardan birini "
              "kullanın:",
              "Resim: Control, Command ve C tuşları; Görünüm menüsünde Kesintisiz öğesi işaretli.",
              {{IntroLead::symbol("command"), "⌃⌘C", "Görünüm › Kesintisiz öğesini kapatır; yeniden basınca geri döner."},
               {IntroLead::symbol("macwindow"), "Görünüm › Pencere  (⌘9)", "VM penceresini Mac ekranına sığdırarak açar."},
               {IntroLead::symbol("dock.arrow.up.rectangle"), "Dock menüsü › Pencereyi Göster",
                "Dock simgesine sağ tıklayarak da ulaşabilirsiniz."}}};
    case Page::startup:
      return {"Açılışta doğrudan Kesintisiz",
              "Yapılandırma › Başlangıç/Kapanış › Açılış görünümü “Kesintisiz” olursa VM, Windows oturumu açılır "
              "açılmaz bu modda başlar. “Son kullanılan” seçiliyse VM en son hangi görünümde kapatıldıysa öyle açılır.",
              "Resim: Yapılandırma penceresinde Başlangıç/Kapanış sekmesi, Açılış görünümü Kesintisiz seçili.",
              {{IntroLead::symbol("slider.horizontal.3"), "Yapılandırma › Kesintisiz",
                "Görev çubuğu, tepsi, Dock simgesi ve pencere görünümü ayarları."},
               {IntroLead::symbol("questionmark.circle"), "Yardım › Kesintisiz Mod Tanıtımı…",
                "Bu tanıtımı istediğiniz zaman yeniden açar."}}};
  }
  // Reached only for a value outside the four enumerators; the result then has empty texts and no
  // rows. With no default label, a compiler can warn when a new page lacks its case.
  return {};
}

// --- badge ------------------------------------------------------------------------------------

std::shared_ptr<CoherenceIntroBadge> CoherenceIntroBadge::make(IntroLead lead) {
  // The constructor is private, so std::make_shared cannot be used here.
  auto b = std::shared_ptr<CoherenceIntroBadge>(new CoherenceIntroBadge());
  // The lead has to be in place before redraw(), which chooses circle or square by it.
  b->lead_ = std::move(lead);
  b->init(CGRect(0, 0, 30, 30));
  b->setWantsLayer(true);
  // A first picture in the light appearance; makePageView() repaints it at once in the panel's
  // own.
  b->redraw(graphics::Appearance::aqua);
  return b;
}

// Paints a new bitmap and hands it to the layer. The accent colour is baked into the pixels, so
// this must run again whenever the appearance changes.
void CoherenceIntroBadge::redraw(graphics::Appearance appearance) {
  CGColor accent = accentOf(appearance);
  picture_ = paintFlipped(CGSize{30.0, 30.0}, [&](graphics::CGContext& cx) {
    // The square keeps a margin of 1 point; the number's circle keeps 3, so its 24 points are
    // centred on (15, 15), where the digit goes.
    CGRect r(1, 1, 28, 28);
    if (lead_.isNumber()) {
      cx.setFillColor(accent);
      cx.fillEllipse(CGRect(3, 3, 24, 24));
      centredText(cx, std::to_string(std::get<int>(lead_.value)), CGPoint{15.0, 15.0},
                  graphics::NSFont::systemFont(13, graphics::NSFont::Weight::bold), CGColor::white(1));
    } else {
      graphics::CGPath p;
      p.addRoundedRect(r, 8, 8);
      cx.setFillColor(accent.withAlpha(0.14));
      cx.addPath(p);
      cx.fillPath();
      CoherenceIntroArt::drawSymbol(cx, std::get<std::string>(lead_.value), accent, CGRect(0, 0, 30, 30), 14,
                                    ui::NSFontWeight::semibold);
    }
  });
  // If no bitmap could be made, picture_ is null and the layer keeps what it showed before.
  if (picture_) layer()->setContents(picture_);
}

// --- dots -------------------------------------------------------------------------------------

std::shared_ptr<CoherenceIntroDots> CoherenceIntroDots::make() {
  auto d = std::shared_ptr<CoherenceIntroDots>(new CoherenceIntroDots());
  // The width stays 0 until the owner has set count and given the view a frame from
  // intrinsicContentSize().
  d->init(CGRect(0, 0, 0, 16));
  d->setWantsLayer(true);
  d->setAccessibilityRole(ui::NSAccessibilityRole::staticText);
  return d;
}

// Gaps lie only between dots: four dots need 4 × 7 + 3 × 9 = 55 points. The max() keeps a count of
// 0 at width 0 instead of -9.
CGSize CoherenceIntroDots::intrinsicContentSize() const {
  double n = double(count);
  return CGSize{double(d * n + gap * std::max(n - 1, 0.0)), 16.0};
}

void CoherenceIntroDots::redraw(graphics::Appearance appearance) {
  CGSize size = frame().size;
  // Before layout there is nothing to draw on; without this return, paintFlipped() would raise the
  // empty size to a 1 × 1 bitmap.
  if (size.width < 1 || size.height < 1) return;
  CGColor accent = accentOf(appearance), other = graphics::resolve(graphics::SystemColor::tertiaryLabel, appearance);
  picture_ = paintFlipped(size, [&](graphics::CGContext& cx) {
    for (int64_t i = 0; i < count; ++i) {
      cx.setFillColor(i == current ? accent : other);
      // With the default sizes, dots start at x = 0, 16, 32 and 48 and sit at y = 4.5 in a height
      // of 16.
      cx.fillEllipse(CGRect((d + gap) * double(i), (size.height - d) / 2, d, d));
    }
  });
  if (picture_) layer()->setContents(picture_);
}

// Turns a click into a column 16 points wide, the gap after a dot counting as that dot: x = 20
// gives 1.25 and so index 1. It only reports the index; current changes later, when showPage()
// sets it from the pager.
void CoherenceIntroDots::mouseDown(const ui::NSEvent& event) {
  CGPoint p = convertPointFromView(event.locationInWindow, nullptr);
  auto i = int64_t(std::trunc(p.x / (d + gap)));
  if (i >= 0 && i < count && onSelect) onSelect(i);
}

// --- panel ------------------------------------------------------------------------------------

namespace {
// Answers the title bar's close button: the panel closes through finish(), which closes it
// after its fade.
class CloseGuard : public ui::NSWindowDelegate {
 public:
  // The panel owns this guard through closeGuard_, so a strong pointer back would keep both alive
  // for ever.
  explicit CloseGuard(std::weak_ptr<CoherenceIntroPanel> panel) : panel_(std::move(panel)) {}
  bool windowShouldClose(ui::NSWindow&) override {
    // A further click during the fade is harmless to the result: finish() returns at once when the
    // panel has already been closed.
    if (auto p = panel_.lock()) p->finish(false);
    return false;
  }

 private:
  std::weak_ptr<CoherenceIntroPanel> panel_;
};
}  // namespace

// The order matters. The panel must be owned by a shared_ptr before buildLayout(), which calls
// shared_from_this(); the appearance must be known before anything is drawn; and the controls must
// exist before the check box is set and showPage() fills them.
std::shared_ptr<CoherenceIntroPanel> CoherenceIntroPanel::make(bool showWindowMode, bool dontShow, int64_t startIndex,
                                                               std::shared_ptr<const Desktop> desktop) {
  auto p =
      std::shared_ptr<CoherenceIntroPanel>(new CoherenceIntroPanel(showWindowMode, startIndex, std::move(desktop)));
  p->init();
  p->setTitle("Kesintisiz Mod Tanıtımı");
  p->setTitleVisibility(ui::NSWindowTitleVisibility::hidden);
  p->setTitlebarAppearsTransparent(true);
  p->setStandardWindowButtonHidden(ui::NSWindowButton::miniaturizeButton, true);
  p->setStandardWindowButtonHidden(ui::NSWindowButton::zoomButton, true);
  p->isMovableByWindowBackground = true;
  p->setLevel(ui::NSWindowLevels::floating);
  p->hidesOnDeactivate = true;
  // The shared_ptr alone decides the panel's lifetime; a release on close would come on top of it.
  p->isReleasedWhenClosed = false;
  p->setCollectionBehavior(ui::NSWindowCollection::moveToActiveSpace | ui::NSWindowCollection::fullScreenAuxiliary);
  // Held by the panel because an AppKit window does not own its delegate.
  p->closeGuard_ = std::make_shared<CloseGuard>(p);
  p->setDelegate(p->closeGuard_);
  // Without a desktop no observer is added and appearance_ keeps its initial light value.
  if (p->desktop_) {
    p->appearance_ = p->desktop_->appearance();
    // A strong capture would let the notification centre keep the panel alive, and the destructor
    // that removes the observer would not run.
    std::weak_ptr<CoherenceIntroPanel> weak = p;
    p->appearanceObserver_ = notify::NotificationCenter::defaultCenter().addObserver(
        ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, runloop::DispatchQueue::main(),
        [weak](const notify::Notification&) {
          auto self = weak.lock();
          if (!self) return;
          // desktop_ cannot be null here, since the observer is added only when it is set and
          // nothing resets it. appearance_ must be updated before appearanceChanged(), which draws
          // from it.
          self->appearance_ = self->desktop_->appearance();
          self->appearanceChanged();
        });
  }
  p->buildLayout();
  // The panel's keys come before any control in it takes them (a button focused by a click
  // would keep the arrows and Return for itself): only while the panel is the key window.
  std::weak_ptr<CoherenceIntroPanel> weak = p;
  // Returning nullopt swallows the key, returning the event lets it travel on. The monitor sees
  // key events for the whole application, hence the test for the key window.
  p->keyMonitor_ = ui::NSApplication::shared().addLocalMonitorForEvents(
      ui::NSEventMaskFromType(ui::NSEventType::keyDown), [weak](const ui::NSEvent& e) -> std::optional<ui::NSEvent> {
        auto panel = weak.lock();
        if (panel && panel->isKeyWindow() && panel->handleKey(e)) return std::nullopt;
        return e;
      });
  p->dontShow_->setState(dontShow ? ui::NSControlStateValue::on : ui::NSControlStateValue::off);
  // Not animated: the first page appears without a cross-fade and without a screen-reader
  // announcement.
  p->showPage(false);
  return p;
}

std::shared_ptr<CoherenceIntroPanel> CoherenceIntroPanel::make(bool showWindowMode, bool dontShow, int64_t startIndex) {
  return make(showWindowMode, dontShow, startIndex, nullptr);
}

// The window-mode page is in the list whatever showWindowMode says; the flag only decides whether
// that page gets its button.
CoherenceIntroPanel::CoherenceIntroPanel(bool showWindowMode, int64_t startIndex,
                                         std::shared_ptr<const Desktop> desktop)
    : ui::NSPanel(CGRect(0, 0, kWidth, kHeight),
                  ui::NSWindowStyle::titled | ui::NSWindowStyle::closable | ui::NSWindowStyle::fullSizeContentView),
      pager(std::vector<Page>{Page::windows, Page::integration, Page::windowMode, Page::startup}, startIndex),
      showWindowMode_(showWindowMode),
      desktop_(std::move(desktop)) {}

bool CoherenceIntroPanel::reduceMotion() const { return desktop_ && desktop_->reduceMotion(); }

// Creates the controls that live as long as the panel. Later page changes replace only what is
// inside pageHost_ and update the rest in place.
void CoherenceIntroPanel::buildLayout() {
  auto content = ui::NSView::make(CGRect(0, 0, kWidth, kHeight));
  setContentView(content);
  // The handlers below are stored in the panel or its dots, so they capture it weakly to avoid a
  // cycle.
  std::weak_ptr<CoherenceIntroPanel> weak = std::static_pointer_cast<CoherenceIntroPanel>(shared_from_this());
  auto self = std::static_pointer_cast<ui::NSObject>(shared_from_this());

  // The content view is not flipped: the picture starts at y = 556 - 230 = 326 and reaches the top
  // edge.
  art_ = CoherenceIntroArt::make(CGRect(0, kHeight - kArtHeight, kWidth, kArtHeight));
  pageHost_ = ui::NSView::make();
  dots_ = CoherenceIntroDots::make();
  dontShow_ = ui::NSButton::checkbox("Bir daha gösterme", "dontShowToggled:");
  back_ = ui::NSButton::make("Geri", "backPressed:");
  next_ = ui::NSButton::make("Devam", "nextPressed:");
  for (auto v : std::initializer_list<std::shared_ptr<ui::NSView>>{art_, pageHost_, dontShow_, dots_, back_, next_})
    content->addSubview(v);

  dontShow_->target = self;
  dontShow_->setToolTip(
      "Kesintisiz Mod'a girişte bu tanıtım kendiliğinden açılmaz. Yardım menüsünden yine açabilirsiniz.");
  back_->target = self;
  back_->keyEquivalent = "[";
  next_->target = self;
  // While the panel is key, the monitor hands Return to handleKey() first, which ends in the same
  // nextPressed(). In AppKit this equivalent also marks the button as the default one.
  next_->keyEquivalent = "\r";
  // Nothing happens on a toggle: finish() reads the box's state when the panel closes.
  setActionHandler("dontShowToggled:", [](ui::NSObject*) {});
  setActionHandler("backPressed:", [weak](ui::NSObject*) {
    if (auto p = weak.lock()) p->backPressed();
  });
  setActionHandler("nextPressed:", [weak](ui::NSObject*) {
    if (auto p = weak.lock()) p->nextPressed();
  });
  // Registered once here, although the button that sends it is made anew each time its page is
  // built.
  setActionHandler("windowModePressed:", [weak](ui::NSObject*) {
    if (auto p = weak.lock()) p->finish(true);
  });
  // Escape arrives here too, because handleKey() performs this action.
  setActionHandler("cancelOperation:", [weak](ui::NSObject*) {
    if (auto p = weak.lock()) p->finish(false);
  });

  // The buttons' row: 20 from the bottom; "Devam" 26 from the right, "Geri" 4 to its left; the
  // check box at the text margin and the dots in the middle, all on the buttons' centre line.
  const double buttonH = 28, nextW = 92, backW = 76, bottom = 20, centreY = bottom + buttonH / 2;
  // In numbers: the centre line is at y = 34, "Devam" spans x = 482 to 574, "Geri" 402 to 478, and
  // the dots start at x = 272.5.
  next_->setFrame(CGRect(kWidth - 26 - nextW, bottom, nextW, buttonH));
  back_->setFrame(CGRect(next_->frame().minX() - 4 - backW, bottom, backW, buttonH));
  dontShow_->setFrame(CGRect(kMargin, centreY - 9, 200, 18));
  // Must come before intrinsicContentSize(), which derives the width from it.
  dots_->count = int64_t(pager.pages().size());
  CGSize dotsSize = dots_->intrinsicContentSize();
  dots_->setFrame(CGRect(kWidth / 2 - dotsSize.width / 2, centreY - dotsSize.height / 2, dotsSize.width, dotsSize.height));
  dots_->redraw(appearance_);
  dots_->onSelect = [weak](int64_t i) {
    auto p = weak.lock();
    if (!p) return;
    // The index is compared before and after, so a click on the current dot neither rebuilds the
    // page nor announces it again.
    int64_t before = p->pager.index();
    p->pager.go(i);
    if (p->pager.index() != before) p->showPage(true);
  };
  // The page: 22 below the picture to 16 above the buttons, within the side margins.
  double top = kHeight - kArtHeight - 22, low = bottom + buttonH + 16;
  // top is 304 and low is 64, which leaves 536 × 240 points for a page.
  pageHost_->setFrame(CGRect(kMargin, low, kWidth - 2 * kMargin, top - low));
}

// Builds the view for one page and makes pageTexts_, badges_, pageLabels_ and windowModeButton_
// describe it alone; a page still fading out is no longer in them. The host must already have its
// frame, as the view takes its size.
std::shared_ptr<ui::NSView> CoherenceIntroPanel::makePageView(Page page) {
  IntroPageContent c = introPageContent(page);
  const double width = kWidth - 2 * kMargin;
  auto view = flippedView(CGRect(CGPoint{0.0, 0.0}, pageHost_->frame().size));
  pageTexts_ = {c.title, c.body};
  badges_.clear();
  pageLabels_.clear();
  windowModeButton_.reset();

  auto title = ui::NSTextField::labelWithString(c.title);
  title->setAccessibilityRole(ui::NSAccessibilityRole::staticText);
  title->setFont(ui::NSFont::systemFontOfSize(20, ui::NSFontWeight::bold));
  colourLabel(title, graphics::SystemColor::label);
  title->setFrame(CGRect(0, 0, width, 26));
  view->addSubview(title);
  auto body = ui::NSTextField::labelWithString(c.body);
  body->setFont(ui::NSFont::systemFontOfSize(13));
  colourLabel(body, graphics::SystemColor::secondaryLabel);
  body->setWraps(true);
  // Set before measuring: fittingSize() has to give the height of the text wrapped at this width,
  // and the rows are placed below that height.
  body->setPreferredMaxLayoutWidth(width);
  double bodyH = body->fittingSize().height;
  body->setFrame(CGRect(0, 26 + 6, width, bodyH));
  view->addSubview(body);

  // For a body 32 high, it ends at y = 64 and the rows start at 80, 122 and 164.
  double y = body->frame().maxY() + 16;
  for (const auto& row : c.rows) {
    auto rowView = flippedView(CGRect(0, y, width, 32));
    // Read as one line: badge, bold line and detail together.
    rowView->setAccessibilityRole(ui::NSAccessibilityRole::staticText);
    rowView->setAccessibilityLabel(rowAccessibility(row));
    auto badge = CoherenceIntroBadge::make(row.lead);
    badge->redraw(appearance_);
    rowView->addSubview(badge);
    auto bold = ui::NSTextField::labelWithString(row.title);
    bold->setFont(ui::NSFont::systemFontOfSize(13, ui::NSFontWeight::semibold));
    colourLabel(bold, graphics::SystemColor::label);
    // Text starts at 42, which is the badge's 30 plus a gap of 12. The bold line takes 0 to 16 and
    // the detail 17 to 32, filling the row's height.
    bold->setFrame(CGRect(42, 0, width - 42, 16));
    auto detail = ui::NSTextField::labelWithString(row.detail);
    detail->setFont(ui::NSFont::systemFontOfSize(12));
    colourLabel(detail, graphics::SystemColor::secondaryLabel);
    detail->setWraps(true);
    detail->setPreferredMaxLayoutWidth(width - 42);
    // The frame has room for one line of 12-point text, so a detail text should fit into 494
    // points.
    detail->setFrame(CGRect(42, 17, width - 42, 15));
    rowView->addSubview(bold);
    rowView->addSubview(detail);
    view->addSubview(rowView);
    badges_.push_back(badge);
    pageTexts_.push_back(rowAccessibility(row));
    y += 32 + 10;
  }
  // y already includes the gap after the last row. With a 32-high body and three rows it is 206,
  // so the button spans 208 to 236 and stays within the host's 240.
  if (page == Page::windowMode && showWindowMode_) {
    windowModeButton_ = ui::NSButton::make("Pencere moduna dön", "windowModePressed:");
    windowModeButton_->target = std::static_pointer_cast<ui::NSObject>(shared_from_this());
    windowModeButton_->setToolTip("Kesintisiz Mod'dan çık ve VM'i tek pencerede göster (⌃⌘C)");
    windowModeButton_->setAccessibilityHelp("Kesintisiz Mod'dan çıkar ve tanıtımı kapatır.");
    // The symbol before the title.
    windowModeButton_->setImage(ui::systemSymbolImage("macwindow"));
    // Lined up with the rows' text: 42 in, 2 down.
    windowModeButton_->setFrame(CGRect(42, y + 2, 200, 28));
    view->addSubview(windowModeButton_);
  }
  return view;
}

// Shows whatever page the pager is on; callers move the pager first. It does not check for a
// change, so each call builds a new view.
void CoherenceIntroPanel::showPage(bool animated) {
  Page page = pager.page();
  IntroPageContent c = introPageContent(page);
  art_->page = page;
  art_->setAppearance(appearance_);
  art_->redraw();
  art_->setAccessibilityLabel(c.pictureLabel);

  auto fresh = makePageView(page);
  // Taken before the new view is added, or that view would be faded out and removed with the
  // others. If an earlier fade is still running, its views are in this list as well.
  std::vector<std::shared_ptr<ui::NSView>> old = pageHost_->subviews();
  pageHost_->addSubview(fresh);
  if (!animated || reduceMotion()) {
    for (auto& v : old) v->removeFromSuperview();
  } else {
    // Starts invisible, so both pages overlap and cross-fade over 0.18 seconds.
    fresh->setAlphaValue(0);
    ui::NSAnimationContext::runAnimationGroup(
        [&](ui::NSAnimationContext& ctx) {
          ctx.duration = 0.18;
          fresh->setAlphaValue(1);
          for (auto& v : old) v->setAlphaValue(0);
        },
        [old] {
          // The list is captured by value because this runs after showPage() has returned.
          for (auto& v : old) v->removeFromSuperview();
        });
  }
  dots_->current = pager.index();
  dots_->redraw(appearance_);
  // Matches backPressed(), which does nothing on the first page.
  back_->setHidden(pager.index() == 0);
  next_->setTitle(pager.primaryTitle());
  dots_->setAccessibilityLabel(pager.positionText());
  // Depends on the argument and not on reduceMotion(): with reduced motion the page swaps at once
  // but is still announced.
  if (animated) {
    announcements.emplace_back(c.title + ". " + pager.positionText(), 90);
    if (auto content = contentView())
      ui::NSAccessibility::post(*content, ui::NSAccessibility::Notification::announcementRequested,
                                {announcements.back().first, ui::NSAccessibility::PriorityLevel::high});
  }
}

// isLast() is asked only after next() has returned false, so the step that arrives at the last
// page shows it, and only the following press closes the panel.
void CoherenceIntroPanel::nextPressed() {
  if (pager.next())
    showPage(true);
  else if (pager.isLast())
    finish(false);
}

void CoherenceIntroPanel::backPressed() {
  // Needed because the left arrow and Command-[ still lead here when the button is hidden.
  if (pager.index() == 0) return;
  pager.go(pager.index() - 1);
  showPage(true);
}

void CoherenceIntroPanel::present(const std::optional<ui::NSScreen>& screen) {
  if (screen) {
    CGRect v = screen->visibleFrame;
    CGSize s = frame().size;
    // Centres the panel and lifts it by 6% of the visible height, in whole points. On a visible
    // frame of 1440 × 800 at the origin, a 600 × 556 panel goes to x = 420 and y = 400 - 278 + 48
    // = 170.
    setFrameOrigin(CGPoint{double(std::round(v.midX() - s.width / 2)), double(std::round(v.midY() - s.height / 2 + 0.06 * v.height()))});
  } else {
    center();
  }
  // Transparent before it is ordered in, so it does not flash at full strength ahead of the fade.
  setAlphaValue(0);
  makeKeyAndOrderFront();
  bool still = reduceMotion();
  ui::NSAnimationContext::runAnimationGroup([&](ui::NSAnimationContext& ctx) {
    // A duration of 0 keeps a single path: the alpha still ends at 1, just without motion.
    ctx.duration = still ? 0 : 0.25;
    setAlphaValue(1);
  });
}

// Close button, Escape, Command-W, the last page's button and the window-mode button all end here.
// onClose is called at once, while the panel is still visible, and gets the check box's state
// whichever way the panel was closed.
void CoherenceIntroPanel::finish(bool windowMode) {
  if (didClose_) return;
  // Set before onClose runs, so a callback that calls finish() again gets no second report.
  didClose_ = true;
  if (onClose)
    onClose(windowMode ? davoz::CoherenceIntro::Close::windowMode : davoz::CoherenceIntro::Close::done,
            dontShow_->state() == ui::NSControlStateValue::on);
  // The fade does not keep the panel alive: if its last owner lets go meanwhile, the completion
  // does nothing.
  std::weak_ptr<CoherenceIntroPanel> weak = std::static_pointer_cast<CoherenceIntroPanel>(shared_from_this());
  bool still = reduceMotion();
  ui::NSAnimationContext::runAnimationGroup(
      [&](ui::NSAnimationContext& ctx) {
        ctx.duration = still ? 0 : 0.18;
        setAlphaValue(0);
      },
      [weak] {
        auto p = weak.lock();
        if (!p) return;
        p->orderOut();
        // In AppKit close() does not ask windowShouldClose(), so the guard's refusal does not stop
        // it.
        p->close();
      });
}

// The colour is resolved for a named appearance and does not follow later changes by itself, which
// is why the label is remembered with its system colour.
void CoherenceIntroPanel::colourLabel(const std::shared_ptr<ui::NSTextField>& label, graphics::SystemColor colour) {
  const auto name = appearance_ == graphics::Appearance::darkAqua ? ui::NSAppearanceName::darkAqua
                                                                            : ui::NSAppearanceName::aqua;
  label->setTextColor(ui::systemColor(colour, name));
  pageLabels_.emplace_back(label, colour);
}

// Repaints for appearance_, which the caller must have updated. The page view itself stays, so
// texts and layout are untouched.
void CoherenceIntroPanel::appearanceChanged() {
  auto a = appearance_;
  art_->setAppearance(a);
  dots_->redraw(a);
  for (auto& b : badges_) b->redraw(a);
  // colourLabel() appends to pageLabels_, which would invalidate a loop over that same vector. The
  // list is therefore moved out first; clear() then gives the moved-from vector a definite empty
  // state.
  auto labels = std::move(pageLabels_);
  pageLabels_.clear();
  for (auto& [label, colour] : labels) colourLabel(label, colour);
}

// Offers menuTarget for actions it responds to and leaves the others to the base class. The
// pointer is weak, so a target that has gone simply drops out.
std::shared_ptr<ui::NSObject> CoherenceIntroPanel::supplementalTargetForAction(const ui::Selector& action,
                                                                               ui::NSObject* sender) {
  auto target = menuTarget.lock();
  if (target && target->respondsToSelector(action)) return target;
  return ui::NSPanel::supplementalTargetForAction(action, sender);
}

bool CoherenceIntroPanel::handleKey(const ui::NSEvent& event) {
  {
    // Arrow keys carry the numericPad and function flags in AppKit; unless these are removed, the
    // flags == 0 test below would reject them.
    auto flags = event.modifierFlags & ui::NSEventModifierFlag::deviceIndependentFlagsMask &
                 ~ui::NSEventModifierFlag::numericPad & ~ui::NSEventModifierFlag::function;
    const auto& chars = event.charactersIgnoringModifiers;
    // Command-W exactly: any further modifier (Caps Lock included) is not ours.
    if (flags == ui::NSEventModifierFlag::command && (chars == "w" || chars == "W") && event.keyCode == 13) {
      finish(false);
      return true;
    }
    if (flags == ui::NSEventModifierFlag::command && event.keyCode == 33) {  // Command-[
      backPressed();
      return true;
    }
    if (flags == 0) {
      switch (event.keyCode) {
        case 36:  // Return: the primary button
        case 76:
          nextPressed();
          return true;
        case 53:  // Escape
          // Goes through the registered action, whose handler calls finish(false).
          perform("cancelOperation:", this);
          return true;
        case 124:  // right arrow
          // On the last page the arrow is swallowed without effect, whereas Return closes the
          // panel there.
          if (pager.isLast()) return true;
          pager.next();
          showPage(true);
          return true;
        case 123:  // left arrow
          backPressed();
          return true;
        default: break;
      }
    }
  }
  // The monitor then passes the event on, so a focused control still gets the keys not used here.
  return false;
}

CoherenceIntroPanel::~CoherenceIntroPanel() {
  // The blocks hold only weak pointers, but the registrations would outlive the panel. A monitor
  // id of 0 means none was installed.
  if (keyMonitor_) ui::NSApplication::shared().removeMonitor(keyMonitor_);
  if (appearanceObserver_) notify::NotificationCenter::defaultCenter().removeObserver(*appearanceObserver_);
}

}  // namespace pivla::seamless
