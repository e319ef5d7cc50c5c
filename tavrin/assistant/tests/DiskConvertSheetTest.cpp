/*
 * Runs the disk conversion sheet against real disk images made with the QEMU tools and checks what
 * the user sees, what the caller is told and what remains on disk. Most tests build an image,
 * script the answer to the confirmation alert, call confirm and then run the event loop until the
 * completion callback has stored an outcome. A static present observer hands them the sheet as it
 * appears, so they can inspect it or cancel it. Progress text and NVRAM reports are tested by
 * direct calls, without any conversion.
 */
#include "tavrin/assistant/DiskConvertSheet.h"

#include <gtest/gtest.h>

#include "core/creation/ExistingDiskImport.h"
#include "tavrin/assistant/KeyedWindow.h"
#include "tavrin/assistant/tests/TavrinTestSupport.h"

namespace {

using namespace tavrintest;
using tavrin::DiskConvertSheet;
using Outcome = std::optional<std::optional<DiskConvertSheet::Result>>;

class DiskConvertSheetTest : public TavrinUITest {
 protected:
  DiskConvertSheetTest() {
    window = tavrin::KeyedWindow::make(CGRect(0, 0, 760, 590), ui::NSWindowStyle::titled);
    window->makeKeyAndOrderFront();
  }

  kelto::NewVMRequest request(const fs::path& disk, const std::string& name = "Çevrilen") {
    return kelto::NewVMRequest(name, kelto::NewVMSource::existingDisk(disk.string()), false, std::nullopt, 2, 4096, 0,
                               kelto::VMNetworkMode::shared, std::nullopt, false, std::nullopt, false, true);
  }

  // Writes 0x5a over the first `written` bytes, then 4 KiB of 0x21 at 1 MiB. The order matters:
  // with "8M" the second write lands inside the first and must survive it, while with "1M" it
  // falls just behind. The rest of the virtual size is never written, so a converted disk has
  // holes to keep.
  fs::path qcow2(const std::string& name, const std::string& size, const std::string& written) {
    fs::path disk = dir / name;
    tool("qemu-img", {"create", "-q", "-f", "qcow2", disk.string(), size});
    tool("qemu-io", {"-f", "qcow2", "-c", "write -P 0x5a 0 " + written, "-c", "write -P 0x21 1M 4k", disk.string()});
    return disk;
  }

  // The callback captures the fixture, so a test whose conversion starts has to wait for the
  // outcome before it ends.
  void confirm(const kelto::NewVMRequest& r) {
    DiskConvertSheet::confirm(r, store(), window, [this](std::optional<DiskConvertSheet::Result> result) {
      ++completions;
      outcome = result;
    });
  }

  std::shared_ptr<tavrin::KeyedWindow> window;
  // Two layers: the outer optional is empty until the callback has run. The inner one is empty
  // when nothing was converted, because the user declined or cancelled or the disk is already raw;
  // otherwise it holds a Result, which may be a success or an error.
  Outcome outcome;
  // Counted apart from the outcome, because a second callback would merely overwrite that and go
  // unnoticed.
  int completions = 0;
};

TEST_F(DiskConvertSheetTest, ProgressEndsAtTheFullSizeAndTheOutputEqualsQemuImg) {
  fs::path disk = qcow2("büyük.qcow2", "64M", "8M");
  testkit::Responder responder;
  responder.answerAlert("qcow2 (QEMU/UTM) diski çevrilsin mi?", "Çevir ve Oluştur");
  // The padded name shows that the alert quotes it trimmed.
  confirm(request(disk, "  Boşluklu ad\t"));
  // Checked before the event loop runs: the alert is shown and answered inside confirm itself.
  ASSERT_EQ(responder.alertsSeen().size(), 1u);
  EXPECT_EQ(responder.alertsSeen()[0].buttons, (std::vector<std::string>{"Çevir ve Oluştur", "Vazgeç"}));
  EXPECT_EQ(responder.alertsSeen()[0].informativeText,
            "\"büyük.qcow2\", \"Boşluklu ad\" VM paketinin içine ham diske (64 MB sanal, seyrek) çevrilecek. Bu, "
            "diskin büyüklüğüne göre birkaç dakika sürebilir; özgün dosyaya dokunulmaz.");
  std::shared_ptr<DiskConvertSheet> sheet;
  bool attached = false;
  // Set after confirm has returned and still in time, since the sheet is presented only once the
  // loop runs. The observer is static and captures locals by reference, so it is cleared after the
  // outcome arrives.
  DiskConvertSheet::setPresentObserver([&](auto& s) {
    sheet = s;
    attached = window->attachedSheet() == s->panel;
  });
  ASSERT_TRUE(run([&] { return outcome.has_value(); }));
  DiskConvertSheet::setPresentObserver(nullptr);
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(attached);
  EXPECT_EQ(sheet->titleLabel->stringValue(), "qcow2 (QEMU/UTM) → ham disk çevriliyor…");
  EXPECT_EQ(sheet->subtitleLabel->stringValue(), "büyük.qcow2");
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(*outcome);
  ASSERT_TRUE((*outcome)->succeeded()) << (*outcome)->errorDescription();
  // Progress counts the virtual size: only 8 MB were written, yet the total is 64 MB.
  EXPECT_EQ(sheet->detail->stringValue(), "64 MB / 64 MB  (%100)");
  EXPECT_DOUBLE_EQ(sheet->bar->doubleValue(), 1.0);
  EXPECT_FALSE(window->attachedSheet());
  // The sheet drops its hold on itself when done; the test's own pointer is what keeps its labels
  // readable here.
  EXPECT_FALSE(sheet->keepAlive);
  // qemu-img's own conversion is the reference. The comparison sits inside EXPECT_TRUE so that a
  // mismatch does not print 64 MiB of bytes.
  tool("qemu-img", {"convert", "-q", "-O", "raw", disk.string(), (dir / "expected.raw").string()});
  EXPECT_TRUE(readAll((*outcome)->bundle->diskURL()) == readAll(dir / "expected.raw"));
}

TEST_F(DiskConvertSheetTest, CancelBeforeTheFirstProgressCallLeavesNothing) {
  fs::path disk = qcow2("iptal.qcow2", "64M", "4M");
  testkit::Responder responder;
  responder.answerAlert("", "Çevir ve Oluştur");
  confirm(request(disk));
  // The cancel press comes as the sheet appears, before the worker's first progress call.
  std::shared_ptr<DiskConvertSheet> sheet;
  DiskConvertSheet::setPresentObserver([&](auto& s) {
    sheet = s;
    driver.pressKey(53);  // Escape: the cancel button's key
  });
  ASSERT_TRUE(run([&] { return outcome.has_value(); }));
  DiskConvertSheet::setPresentObserver(nullptr);
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(sheet->cancelButton->isEnabled());
  EXPECT_EQ(sheet->detail->stringValue(), "İptal ediliyor…");
  // The conversion stopped at its first progress call; the half-built bundle is gone.
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(entries(dir / "store"), std::vector<std::string>{});
  EXPECT_EQ(sheet->detail->stringValue(), "İptal ediliyor…");  // later progress changed nothing
  EXPECT_FALSE(window->attachedSheet());
}

// A volume too small for the converted disk: the creation fails and leaves nothing on it. The
// failure is reported, unless the user had pressed cancel, which takes every failure as the
// cancellation it asked for.
TEST_F(DiskConvertSheetTest, AFailureIsReportedUnlessCancelWasPressed) {
  fs::path small = dir / "small";
  if (auto why = mountTmpfs(small, "4M")) GTEST_SKIP() << "no tmpfs mount here: " << *why;
  // 8 MB of written data cannot fit on a 4 MB volume, even when the output is sparse.
  fs::path disk = qcow2("sığmaz.qcow2", "64M", "8M");
  kelto::VMStore tiny(small.string(), nullptr, nullptr);
  for (bool cancel : {false, true}) {
    testkit::Responder responder;
    responder.answerAlert("", "Çevir ve Oluştur");
    // Without the reset, the second pass would find the first one's outcome and stop waiting at
    // once.
    outcome.reset();
    DiskConvertSheet::setPresentObserver([&](auto& sheet) {
      if (cancel) sheet->cancel();
    });
    // Calls the sheet directly because the fixture's helper always uses the normal store.
    DiskConvertSheet::confirm(request(disk), tiny, window, [this](std::optional<DiskConvertSheet::Result> result) {
      ++completions;
      outcome = result;
    });
    ASSERT_TRUE(run([&] { return outcome.has_value(); })) << cancel;
    DiskConvertSheet::setPresentObserver(nullptr);
    if (cancel) {
      EXPECT_FALSE(*outcome);
    } else {
      ASSERT_TRUE(*outcome);
      EXPECT_FALSE((*outcome)->succeeded());
      EXPECT_FALSE((*outcome)->errorDescription().empty());
    }
    EXPECT_EQ(entries(small), std::vector<std::string>{}) << cancel;
    EXPECT_FALSE(window->attachedSheet());
  }
  // Not reset between passes, so 2 means one callback for each.
  EXPECT_EQ(completions, 2);
}

TEST_F(DiskConvertSheetTest, TheProgressTextAndItsEdges) {
  auto sheet = DiskConvertSheet::make("başlık", "alt");
  EXPECT_EQ(sheet->detail->stringValue(), "Hazırlanıyor…");
  // A total of zero leaves the text and the bar as they were, with no percentage worked out.
  sheet->showProgress(0, 0);
  EXPECT_EQ(sheet->detail->stringValue(), "Hazırlanıyor…");
  EXPECT_EQ(sheet->bar->doubleValue(), 0);
  sheet->showProgress(42ull << 20, 100ull << 20);
  EXPECT_EQ(sheet->detail->stringValue(), "42 MB / 100 MB  (%42)");
  EXPECT_DOUBLE_EQ(sheet->bar->doubleValue(), 0.42);
  // 3 << 29 bytes is 1.5 GB and 4 << 30 is 4 GB, a share of 0.375. The text cuts this to 37 rather
  // than rounding to 38, while the bar keeps the exact fraction.
  sheet->showProgress(3ull << 29, 4ull << 30);
  EXPECT_EQ(sheet->detail->stringValue(), "1,5 GB / 4 GB  (%37)");
  sheet->cancel();
  // After a cancel even a full progress report is ignored: the bar stays at 0.375.
  sheet->showProgress(4ull << 30, 4ull << 30);
  EXPECT_EQ(sheet->detail->stringValue(), "İptal ediliyor…");
  EXPECT_DOUBLE_EQ(sheet->bar->doubleValue(), 0.375);
}

TEST_F(DiskConvertSheetTest, DeclinedRawAndRefusedDisksAnswerWithoutASheet) {
  fs::path disk = qcow2("hayır.qcow2", "16M", "1M");
  {
    testkit::Responder responder;
    responder.answerAlert("çevrilsin mi?", "Vazgeç");
    confirm(request(disk));
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(*outcome);
  }
  // No alert is scripted below: one would fail the test.
  testkit::Responder responder;
  fs::path raw = dir / "düz.raw";
  kelto::VMStore::createSparseFile(raw.string(), 1 << 20);
  // The declined disk left the same answer a raw disk should give, so a stale value would hide a
  // missing callback.
  outcome.reset();
  confirm(request(raw));
  EXPECT_EQ(completions, 2);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);

  fs::path vmdk = dir / "eski.vmdk";
  tool("qemu-img", {"create", "-q", "-f", "vmdk", vmdk.string(), "16M"});
  outcome.reset();
  confirm(request(vmdk));
  EXPECT_EQ(completions, 3);
  ASSERT_TRUE(*outcome);
  EXPECT_FALSE((*outcome)->succeeded());
  // A refused format comes back as a failed Result carrying the classifier's own message, not as
  // an empty answer.
  EXPECT_EQ((*outcome)->errorDescription(), kelto::ExistingDiskImport::classify(vmdk).message);
  // A blank source is not this sheet's business.
  confirm(kelto::NewVMRequest("x", kelto::NewVMSource::blank(), false, std::nullopt, 2, 4096, 8,
                              kelto::VMNetworkMode::shared, std::nullopt, false, std::nullopt, false, false));
  // For a blank source the callback is not called at all, so the count stays at 3.
  EXPECT_EQ(completions, 3);
  run([] { return true; });
  EXPECT_FALSE(window->attachedSheet());
  EXPECT_EQ(entries(dir / "store"), std::vector<std::string>{});
}

TEST_F(DiskConvertSheetTest, NVRAMReportsShowOnlyWhatDeservesTheUsersEye) {
  using Report = kelto::EFIVarsImportReport;
  auto report = [](Report::Outcome o, bool source, std::vector<std::string> warnings) {
    Report r;
    r.outcome = o;
    // The source decides whether a fresh NVRAM is worth an alert: without one the report stays
    // silent, with one the user learns that the move failed.
    if (source) r.source = "/tmp/x-vars.fd";
    r.message = "özet";
    r.warnings = std::move(warnings);
    return r;
  };
  testkit::Responder responder;
  DiskConvertSheet::showNVRAMReport(std::nullopt, window);
  DiskConvertSheet::showNVRAMReport(report(Report::Outcome::copied, true, {}), window);
  DiskConvertSheet::showNVRAMReport(report(Report::Outcome::fresh, false, {}), window);
  EXPECT_TRUE(responder.alertsSeen().empty());

  responder.answerAlert("UEFI NVRAM taşındı", "OK");
  DiskConvertSheet::showNVRAMReport(report(Report::Outcome::rebuilt, true, {"bir", "iki"}), window);
  responder.answerAlert("UEFI NVRAM taşınamadı", "OK");
  window->orderOut();  // the assistant closed meanwhile: a modal alert instead of a sheet
  DiskConvertSheet::showNVRAMReport(report(Report::Outcome::fresh, true, {}), window);
  ASSERT_EQ(responder.alertsSeen().size(), 2u);
  // The message and each warning are joined by blank lines, in their given order.
  EXPECT_EQ(responder.alertsSeen()[0].informativeText, "özet\n\nbir\n\niki");
  EXPECT_TRUE(responder.alertsSeen()[0].asSheet);
  EXPECT_FALSE(responder.alertsSeen()[1].asSheet);
}

}  // namespace
