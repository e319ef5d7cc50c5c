#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testkit/Responder.h"
#include "platform/ui/Alert.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class AlertTest : public UITest {};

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
  responder.answerAlert("kapatılsın", "Vazgeç").answerAlert("", "Kapat", true);
  auto first = shutdownAlert();
  EXPECT_EQ(first->runModal(), NSAlertSecondButtonReturn);
  EXPECT_EQ(first->suppressionButton()->state(), NSControlStateValue::off);

  auto w = window(CGRect(0, 0, 300, 200));
  w->makeKeyAndOrderFront();
  auto second = shutdownAlert();
  NSModalResponse got = 0;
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
  EXPECT_NONFATAL_FAILURE(
      {
        testkit::Responder responder;
        responder.answerAlert("başka bir şey", "Tamam");
        shutdownAlert()->runModal();
      },
      "unscripted alert: \"Sanal makine kapatılsın mı?\"");
  EXPECT_NONFATAL_FAILURE(
      {
        testkit::Responder responder;
        responder.answerAlert("", "Sil");
        shutdownAlert()->runModal();
      },
      "has no button \"Sil\"");
}

TEST_F(AlertTest, OpenPanelAppliesTypesAndTheDelegate) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(KELTO_BINARY_DIR) / "openpanel";
  fs::create_directories(dir);
  for (auto name : {"win.ISO", "notes.txt", "refused.iso"}) std::ofstream(dir / name) << "x";
  testkit::Responder responder;
  auto panel = NSOpenPanel::openPanel();
  panel->allowedFileTypes = {"iso"};
  panel->validateURL = [](const std::string& path, std::string& error) {
    if (path.find("refused") == std::string::npos) return true;
    error = "reddedildi";
    return false;
  };
  responder.answerOpenPanel({(dir / "win.ISO").string()})
      .answerOpenPanel({(dir / "notes.txt").string()})
      .answerOpenPanel({(dir / "refused.iso").string()})
      .answerOpenPanel({(dir / "win.ISO").string(), (dir / "refused.iso").string()})
      .answerOpenPanel({});
  EXPECT_EQ(panel->runModal(), NSModalResponseOK);
  EXPECT_EQ(panel->URL(), (dir / "win.ISO").string());
  EXPECT_EQ(panel->runModal(), NSModalResponseCancel);  // wrong type
  EXPECT_EQ(panel->runModal(), NSModalResponseCancel);  // the delegate refuses
  EXPECT_EQ(panel->lastValidationError, "reddedildi");
  EXPECT_EQ(panel->runModal(), NSModalResponseCancel);  // two files without multiple selection
  EXPECT_EQ(panel->runModal(), NSModalResponseCancel);
  EXPECT_TRUE(panel->URLs().empty());
}

}  // namespace
