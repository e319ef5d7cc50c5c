/*
 * Drives alerts and open panels in two ways and checks what they answer or show. While a
 * testkit::Responder is in scope, its scripted answers stand in for a person and the modal calls
 * return from them. Without one, a timer armed before runModal fires inside the modal loop, copies
 * what the dialog shows into plain values and rejects the dialog, which lets runModal return. The
 * expectations on those values then run after the dialog has closed.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/testkit/Responder.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Backing.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class AlertTest : public UITest {};

// Kapat is added first and Vazgeç second, so they answer as the first and second button return
// codes. The tests rely on that order and on the exact message text. A new alert is built on each
// call, so a ticked suppression box does not carry over.
std::shared_ptr<NSAlert> shutdownAlert() {
  auto a = NSAlert::make();
  a->messageText = "Sanal makine kapatılsın mı?";
  a->informativeText = "Kaydedilmemiş işler kaybolur.";
  a->addButtonWithTitle("Kapat");
  a->addButtonWithTitle("Vazgeç");
  a->showsSuppressionButton = true;
  return a;
}

TEST_F(AlertTest, ScriptedAnswersPickButtonsAndSuppression) {
  testkit::Responder responder;
  // The first answer is keyed by a part of the message, the second by an empty text, which this
  // message also matches. The final true ticks the suppression box.
  responder.answerAlert("kapatılsın", "Vazgeç").answerAlert("", "Kapat", true);
  auto first = shutdownAlert();
  EXPECT_EQ(first->runModal(), NSAlertSecondButtonReturn);
  EXPECT_EQ(first->suppressionButton()->state(), NSControlStateValue::off);

  auto w = window(CGRect(0, 0, 300, 200));
  w->makeKeyAndOrderFront();
  auto second = shutdownAlert();
  NSModalResponse got = 0;
  // The handler writes to got by reference, and the next line reads it without turning the loop: a
  // scripted sheet has to answer before this call returns.
  second->beginSheetModalForWindow(w, [&](NSModalResponse r) { got = r; });
  EXPECT_EQ(got, NSAlertFirstButtonReturn);
  EXPECT_EQ(second->suppressionButton()->state(), NSControlStateValue::on);
  ASSERT_EQ(responder.alertsSeen().size(), 2u);
  EXPECT_FALSE(responder.alertsSeen()[0].asSheet);
  EXPECT_TRUE(responder.alertsSeen()[1].asSheet);
  EXPECT_EQ(responder.alertsSeen()[1].buttons, (std::vector<std::string>{"Kapat", "Vazgeç"}));
  EXPECT_EQ(responder.pending(), 0u);
}

TEST_F(AlertTest, AnUnscriptedAlertFailsTheTest) {
  // The macro wants exactly one non-fatal failure containing the given text. The responder lives
  // inside the statement, so anything it reports up to its destruction is counted too.
  EXPECT_NONFATAL_FAILURE(
      {
        testkit::Responder responder;
        responder.answerAlert("başka bir şey", "Tamam");
        shutdownAlert()->runModal();
      },
      "unscripted alert: \"Sanal makine kapatılsın mı?\"");
  // Here the empty key does match the alert, so the failure comes from the button: Sil is neither
  // Kapat nor Vazgeç.
  EXPECT_NONFATAL_FAILURE(
      {
        testkit::Responder responder;
        responder.answerAlert("", "Sil");
        shutdownAlert()->runModal();
      },
      "has no button \"Sil\"");
}

// What a person sees of an alert nobody answers: the dialog is looked at once it is up, then
// closed with its last button.
struct Shown {
  // Stays false when the dialog has no label named alertIcon; the icon fields below then keep
  // their defaults.
  bool hasIcon = false;
  QImage icon;
  // Both are in the dialog's coordinates, so they can be compared with each other.
  QRect iconRect, messageRect;
  QSizeF iconDrawn;  // the picture's size in points, as the label draws it
  std::vector<std::pair<QString, QColor>> buttons;  // title and text colour, left to right
  // Same order as buttons: index i is the same button in both.
  std::vector<QImage> buttonPictures;
};

// Runs the alert without a responder and returns what its dialog showed. The callback is kept in a
// std::function so that it can pass itself to the timer again, every 10 ms, until a modal dialog
// is active.
Shown showAndLook(NSAlert& alert) {
  Shown seen;
  bool looked = false;
  std::function<void()> look = [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      QTimer::singleShot(10, look);
      return;
    }
    // Fits the dialog to its contents before any position or size is read.
    dialog->adjustSize();
    if (auto* icon = dialog->findChild<QLabel*>("alertIcon")) {
      seen.hasIcon = true;
      seen.icon = icon->pixmap().toImage();
      seen.iconRect = QRect(icon->mapTo(dialog, QPoint(0, 0)), icon->size());
      // Pixels divided by the device pixel ratio: 128 pixels at a ratio of 2 count as 64 points.
      seen.iconDrawn = icon->pixmap().deviceIndependentSize();
    }
    for (auto* l : dialog->findChildren<QLabel*>())
      if (l->text() == qs(alert.messageText)) seen.messageRect = QRect(l->mapTo(dialog, QPoint(0, 0)), l->size());
    auto buttons = dialog->findChildren<QPushButton*>();
    // findChildren follows the object tree, not the screen, hence the sort by x.
    std::sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    for (auto* b : buttons) {
      // The Active group is named so that the colour does not depend on whether the window is
      // active at this moment.
      seen.buttons.push_back({b->text(), b->palette().color(QPalette::Active, QPalette::ButtonText)});
      seen.buttonPictures.push_back(b->grab().toImage());
    }
    looked = true;
    // Ends the modal loop. It comes last because everything needed has been copied into seen by
    // now.
    dialog->reject();
  };
  QTimer::singleShot(0, look);
  alert.runModal();
  EXPECT_TRUE(looked);
  return seen;
}

// True as soon as one nearly opaque pixel has each channel less than tolerance away: with 40, a
// wanted 100 accepts 61 to 139. An empty image gives false.
bool holdsColour(const QImage& image, QColor want, int tolerance = 40) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (c.alpha() > 200 && std::abs(c.red() - want.red()) < tolerance &&
          std::abs(c.green() - want.green()) < tolerance && std::abs(c.blue() - want.blue()) < tolerance)
        return true;
    }
  return false;
}

TEST_F(AlertTest, TheDialogShowsTheIconBesideTheTextsAndDestructiveButtonsInRed) {
  // The two differ by about 100 in the green channel and 180 in the blue one, well over the
  // tolerance of 40, so one icon cannot pass for the other.
  const NSColor blue{0.1, 0.3, 0.9, 1}, green{0.1, 0.7, 0.2, 1};
  struct Case {
    std::string what;
    std::shared_ptr<NSImage> icon, appIcon;
    std::optional<NSColor> drawn;  // none: no icon at all
    QSize size;
  };
  auto big = NSImage::filled(256, 256, green);
  // 256 pixels over 128 points, so two pixels per point; the label is still expected to stop at 64
  // points.
  big->setSize({128, 128});
  // Fewer pixels than points, as the application's icon drawn at a quarter of its size.
  auto coarse = NSImage::filled(256, 256, green);
  coarse->setSize({1024, 1024});
  // The first case sets both icons in different colours, which shows that the alert's own icon
  // wins.
  const std::vector<Case> cases{
      {"its own icon", NSImage::filled(48, 48, blue), NSImage::filled(32, 32, green), blue, {48, 48}},
      {"the application's icon when it has none", nullptr, NSImage::filled(32, 32, green), green, {32, 32}},
      {"a large icon, at most 64 points", nullptr, big, green, {64, 64}},
      {"a coarse icon, whole in its 64 points", nullptr, coarse, green, {64, 64}},
      {"no icon anywhere", nullptr, nullptr, std::nullopt, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    NSApplication::shared().setApplicationIconImage(c.appIcon);
    auto alert = NSAlert::make();
    alert->messageText = "Silinsin mi?";
    alert->icon = c.icon;
    alert->addButtonWithTitle("Sil")->setHasDestructiveAction(true);
    alert->addButtonWithTitle("Vazgeç");
    Shown seen = showAndLook(*alert);
    ASSERT_EQ(seen.hasIcon, c.drawn.has_value());
    if (c.drawn) {
      EXPECT_EQ(seen.iconRect.size(), c.size);
      EXPECT_EQ(seen.iconDrawn, QSizeF(c.size)) << "the picture is not the label's size: it is cut or small";
      EXPECT_TRUE(holdsColour(seen.icon, toQColor(*c.drawn)));
      EXPECT_LE(seen.iconRect.right(), seen.messageRect.left()) << "the icon is not beside the message";
    }
    // The platform's order: the first button on the right; only it is red.
    ASSERT_EQ(seen.buttons.size(), 2u);
    const QColor red = toQColor(systemColor(graphics::SystemColor::systemRed));
    EXPECT_EQ(seen.buttons[1].first, "Sil");
    EXPECT_EQ(seen.buttons[1].second, red);
    EXPECT_NE(seen.buttons[0].second, red);
    EXPECT_TRUE(holdsColour(seen.buttonPictures[1], red, 60)) << "the title is not drawn in red";
    EXPECT_FALSE(holdsColour(seen.buttonPictures[0], red, 60));
  }
  // The icon belongs to the shared application object and would otherwise stay set for later
  // tests.
  NSApplication::shared().setApplicationIconImage(nullptr);
}

TEST_F(AlertTest, OpenPanelAppliesTypesAndTheDelegate) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(KELTO_BINARY_DIR) / "openpanel";
  fs::create_directories(dir);
  // Opening for writing truncates, so files left by an earlier run do no harm. The upper-case ISO
  // is deliberate input for the type check.
  for (auto name : {"win.ISO", "notes.txt", "refused.iso"}) std::ofstream(dir / name) << "x";
  testkit::Responder responder;
  auto panel = NSOpenPanel::openPanel();
  panel->allowedFileTypes = {"iso"};
  panel->validateURL = [](const std::string& path, std::string& error) {
    if (path.find("refused") == std::string::npos) return true;
    error = "reddedildi";
    return false;
  };
  // One answer for each runModal below, in the same order.
  responder.answerOpenPanel({(dir / "win.ISO").string()})
      .answerOpenPanel({(dir / "notes.txt").string()})
      .answerOpenPanel({(dir / "refused.iso").string()})
      .answerOpenPanel({(dir / "win.ISO").string(), (dir / "refused.iso").string()})
      .answerOpenPanel({});
  // Accepted although the allowed type is written iso: the comparison ignores case.
  EXPECT_EQ(panel->runModal(), NSModalResponseOK);
  EXPECT_EQ(panel->URL(), (dir / "win.ISO").string());
  EXPECT_EQ(panel->runModal(), NSModalResponseCancel);  // wrong type
  EXPECT_EQ(panel->runModal(), NSModalResponseCancel);  // the delegate refuses
  EXPECT_EQ(panel->lastValidationError, "reddedildi");
  EXPECT_EQ(panel->runModal(), NSModalResponseCancel);  // two files without multiple selection
  EXPECT_EQ(panel->runModal(), NSModalResponseCancel);
  // A cancelled run leaves no selection behind, not even the file chosen in the first run.
  EXPECT_TRUE(panel->URLs().empty());
}

// The toolkit's file dialog, as it is shown: its labels and buttons read in Turkish.
TEST_F(AlertTest, TheFileDialogShowsTurkishLabelsAndButtons) {
  struct Case {
    bool directories;
    std::string prompt;
    std::vector<std::string> labels, buttons;
  };
  // An empty prompt leaves the accept button as Aç, while Seç replaces it. Choosing folders
  // changes the name label to Klasör: as well.
  const Case cases[] = {
      {false, "", {"Konum:", "Dosya adı:", "Dosya türü:"}, {"Aç", "Vazgeç"}},
      {false, "Seç", {"Konum:", "Dosya adı:"}, {"Seç", "Vazgeç"}},
      {true, "", {"Konum:", "Klasör:"}, {"Aç", "Vazgeç"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + (c.directories ? " folders" : " files"));
    auto panel = NSOpenPanel::openPanel();
    panel->canChooseDirectories = c.directories;
    panel->canChooseFiles = !c.directories;
    panel->prompt = c.prompt;
    std::vector<std::string> labels, buttons;
    bool seen = false;
    std::function<void()> look = [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog) {
        QTimer::singleShot(20, look);
        return;
      }
      seen = true;
      for (auto* l : dialog->findChildren<QLabel*>())
        if (l->isVisible()) labels.push_back(l->text().toStdString());
      // The ampersand marks a keyboard mnemonic and is not part of the visible title, so it is
      // removed before comparing.
      for (auto* b : dialog->findChildren<QPushButton*>())
        if (b->isVisible()) buttons.push_back(b->text().remove('&').toStdString());
      dialog->reject();
    };
    QTimer::singleShot(0, look);
    EXPECT_EQ(panel->runModal(), NSModalResponseCancel);
    // Must hold before the lists are judged: with nothing collected, the checks for absent English
    // texts would pass without proving anything.
    ASSERT_TRUE(seen);
    for (const auto& want : c.labels)
      EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << want;
    for (const auto& want : c.buttons)
      EXPECT_NE(std::find(buttons.begin(), buttons.end(), want), buttons.end()) << want;
    for (const char* english : {"Look in:", "File name:", "Open", "Cancel"}) {
      EXPECT_EQ(std::find(labels.begin(), labels.end(), english), labels.end()) << english;
      EXPECT_EQ(std::find(buttons.begin(), buttons.end(), english), buttons.end()) << english;
    }
  }
}

}  // namespace
