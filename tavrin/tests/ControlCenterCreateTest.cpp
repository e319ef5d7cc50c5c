// The control center creates what the new-VM assistant asks for: at once, or through the disk
// conversion sheet on the assistant's window; failures are shown on that window.
#include <filesystem>
#include <fstream>

#include "platform/proc/Process.h"
#include "tavrin/assistant/NewVMAssistant.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

namespace fs = std::filesystem;
using tavtest::TavrinTest;

// Plays the assistant's part: the tests hand createVM() a request together with an open assistant
// window, which carries the sheets and alerts.
class ControlCenterCreateTest : public TavrinTest {
 protected:
  std::shared_ptr<tavrin::NewVMAssistant> openAssistant() {
    auto a = tavrin::NewVMAssistant::make(store(), std::nullopt, std::nullopt, {8, 16384}, {});
    a->showWindow();
    settle();
    return a;
  }
  // Varies just the name, the source and the conversion flag; the rest is fixed, so a difference
  // between the tests comes from these three.
  static kelto::NewVMRequest request(const std::string& name, kelto::NewVMSource source, bool convert) {
    return kelto::NewVMRequest(name, std::move(source), false, std::nullopt, 2, 2048, 1, kelto::VMNetworkMode::none,
                               std::nullopt, false, std::nullopt, false, convert);
  }
  // Waits for work that settle() does not cover. The user interface is pumped before each check,
  // since an alert's answer or a sheet's progress may be what makes the condition true. Gives
  // false when the limit of 600 is reached first.
  bool runUntil(const std::function<bool()>& done) {
    auto r = loop_.runUntil(
        [&] {
          ui::NSApplication::shared().pump();
          return done();
        },
        600);
    return bool(r);
  }
};

TEST_F(ControlCenterCreateTest, ADirectCreationSelectsTheNewVM) {
  auto cc = makeControl();
  auto a = openAssistant();
  // A direct creation is complete on return: the selection and the files are checked without
  // running the loop.
  EXPECT_TRUE(cc->createVM(request("Yeni", kelto::NewVMSource::blank(), false), a));
  ASSERT_TRUE(cc->selectedURL());
  EXPECT_TRUE(fs::exists(*cc->selectedURL() + "/config.json")) << *cc->selectedURL();
  EXPECT_EQ(cc->infoText(), "Yeni oluşturuldu. Başlatmak için ▶ düğmesini kullanın.");
  EXPECT_TRUE(responder_.alertsSeen().empty());
}

TEST_F(ControlCenterCreateTest, AFailedCreationIsShownOnTheAssistantsWindow) {
  addVM("Aynı");
  auto cc = makeControl();
  auto a = openAssistant();
  responder_.answerAlert("Sanal makine oluşturulamadı", "OK");
  // The name is taken by the VM added above, which makes the creation fail. The assistant stays
  // open, so the input is not lost.
  EXPECT_FALSE(cc->createVM(request("Aynı", kelto::NewVMSource::blank(), false), a));
  settle();
  ASSERT_EQ(responder_.alertsSeen().size(), 1u);
  const auto& seen = responder_.alertsSeen()[0];
  EXPECT_TRUE(seen.asSheet);
  EXPECT_FALSE(seen.informativeText.empty());
  EXPECT_TRUE(a->window()->isVisible());
}

TEST_F(ControlCenterCreateTest, ADiskToConvertGoesThroughTheSheetAndClosesTheAssistant) {
  fs::path raw = dir_ / "kaynak.raw";
  {
    // The inner block closes the stream, so all 65536 bytes are written before qemu-img reads the
    // file. The content repeats A to Z: byte 25 is Z and byte 26 is A again.
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < 65536; ++i) out.put(char('A' + i % 26));
  }
  fs::path disk = dir_ / "eski.qcow2";
  proc::Spec spec;
  spec.executable = "/usr/bin/qemu-img";
  spec.arguments = {"convert", "-q", "-f", "raw", "-O", "qcow2", raw.string(), disk.string()};
  ASSERT_TRUE(proc::runAndWait(spec).termination.succeeded());

  auto cc = makeControl();
  auto a = openAssistant();
  responder_.answerAlert("qcow2 (QEMU/UTM) diski çevrilsin mi?", "Çevir ve Oluştur");
  EXPECT_FALSE(cc->createVM(request("Çevrilen", kelto::NewVMSource::existingDisk(disk.string()), true), a))
      << "the VM exists only once the sheet has converted the disk";
  // The new VM's selection marks the end of the conversion. It is an ASSERT because the URL is
  // dereferenced next.
  ASSERT_TRUE(runUntil([&] { return cc->selectedURL().has_value(); }));
  const std::string url = *cc->selectedURL();
  EXPECT_TRUE(fs::exists(url + "/disk.raw")) << url;
  EXPECT_EQ(cc->infoText(), "Çevrilen oluşturuldu. Başlatmak için ▶ düğmesini kullanın.");
  EXPECT_FALSE(a->window()->isVisible()) << "the assistant closes after the conversion";
}

}  // namespace
