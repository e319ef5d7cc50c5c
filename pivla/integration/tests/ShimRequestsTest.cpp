// The runner's side of the shims' launch requests and of the guest's open-on-host requests.
#include <sys/stat.h>
#include <utime.h>

#include "pivla/integration/GuestAppsMenu.h"
#include "pivla/integration/tests/AppsMenuTestSupport.h"
#include "vmm/integration/OwnedFiles.h"

namespace pivla::integrationtest {
namespace {

namespace fs = std::filesystem;
using davoz::AgentMessage;
using davoz::AppShim;

const std::string kPaint = "shell:AppsFolder\\Microsoft.Paint_8wekyb3d8bbwe!App";

class ShimRequestsTest : public AppsMenuTest {
 protected:
  std::string folder() const { return AppShim::requestDirectory(home.path()); }
  std::string writeRequest(const std::string& vm, std::optional<AppShim::Mode> mode,
                           std::optional<std::vector<std::string>> files = std::nullopt, std::string target = kPaint) {
    AppShim::Request r;
    r.vm = vm;
    r.target = std::move(target);
    r.mode = mode;
    r.files = std::move(files);
    r.created = nowSeconds();
    fs::create_directories(folder());
    return r.write(folder(), nowSeconds());
  }
  std::vector<AgentMessage::Launch> launches() const { return sentOf<AgentMessage::Launch>(); }
  void guestReady() {
    ready();
    apps({davoz::GuestApp{"Paint", kPaint, std::nullopt, std::nullopt}});
  }
};

TEST_F(ShimRequestsTest, RequestWrittenBeforeStartWaitsForTheGuestThenRunsOnce) {
  const std::string req = writeRequest("Oyun VM", AppShim::Mode::launch);
  std::string err = captured([&] { startMenu(); });
  EXPECT_EQ(err, "[kısayollar] istek konuk hazır olunca işlenecek\n");
  EXPECT_TRUE(fs::exists(req));
  EXPECT_TRUE(menu->retrying());
  // The alive file names this runner.
  auto alive = davoz::ownedfiles::read(folder() + "/" + AppShim::aliveFileName("Oyun VM"), 64);
  EXPECT_EQ(alive, std::optional<std::string>(std::to_string(::getpid())));

  // The retry timer keeps waiting quietly while the guest is not ready.
  err = captured([&] { loop.advance(11); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(launches().empty());

  guestReady();
  EXPECT_FALSE(fs::exists(req));
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].target, kPaint);
  EXPECT_FALSE(menu->retrying());
}

TEST_F(ShimRequestsTest, OtherVMsRequestsStayBadOnesGo) {
  startMenu();
  guestReady();
  const std::string other = writeRequest("Başka VM", AppShim::Mode::launch);
  const std::string unknown = writeRequest("Oyun VM", AppShim::Mode::launch, std::nullopt,
                                           "shell:AppsFolder\\Bilinmeyen!App");
  const std::string oversized = folder() + "/1-1.req";
  std::ofstream(oversized) << std::string(65536, ' ');
  const std::string broken = folder() + "/1-2.req";
  std::ofstream(broken) << "{";
  std::string err = captured([&] { menu->processRequests(); });
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(unknown));
  EXPECT_FALSE(fs::exists(oversized));
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_EQ(err, "[kısayollar] istek reddedildi (listede olmayan hedef): shell:AppsFolder\\Bilinmeyen!App 0 dosya\n");
  EXPECT_TRUE(launches().empty());
}

TEST_F(ShimRequestsTest, RequestsAreReadOnlyAsThisUsersPlainFiles) {
  startMenu();
  guestReady();
  // A link in the request folder pointing at a valid request elsewhere is not followed.
  const std::string elsewhere = home.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  AppShim::Request r;
  r.vm = "Oyun VM";
  r.target = kPaint;
  r.created = nowSeconds();
  const std::string real = r.write(elsewhere, nowSeconds());
  fs::create_symlink(real, folder() + "/9-9.req");
  menu->processRequests();
  EXPECT_TRUE(launches().empty());
  EXPECT_FALSE(fs::is_symlink(folder() + "/9-9.req"));
  EXPECT_TRUE(fs::exists(real));
}

// A runner without a window names its VM itself: the alive file, the requests it takes and the
// shims it writes are that VM's, and the window system is left alone.
TEST_F(ShimRequestsTest, WithoutAWindowTheNamedVMsRequestsAndShimsAreServed) {
  links->windowless = true;
  ui::NSApplication::shared().setDelegate(nullptr);
  GuestAppsMenu::Options options;
  options.settings = IntegrationSettings::fromEnvironment({{"KELTO_WINAPP", launcher}, {"HV_APP_SHIMS", "1"}}, home.path());
  options.home = home.path();
  options.center = &center;
  options.shims.registry = registry;
  options.workspace = recording;
  options.vmName = "Başsız VM";
  options.bundlePath = "/vms/Başsız VM.kelto";
  options.links = links;
  const std::string mine = writeRequest("Başsız VM", AppShim::Mode::launch);
  const std::string other = writeRequest("Oyun VM", AppShim::Mode::launch);
  menu = GuestAppsMenu::make(nullptr, options);
  EXPECT_EQ(ui::NSApplication::shared().delegate(), nullptr);
  auto alive = davoz::ownedfiles::read(folder() + "/" + AppShim::aliveFileName("Başsız VM"), 64);
  EXPECT_EQ(alive, std::optional<std::string>(std::to_string(::getpid())));

  guestReady();
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other));
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].target, kPaint);

  menu->shims().drain();
  auto manifest = AppShimSync::readManifest(menu->shims().vmFolder() + "/Paint.app");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->vm, "Başsız VM");
  EXPECT_EQ(manifest->bundlePath, std::optional<std::string>("/vms/Başsız VM.kelto"));
}

TEST_F(ShimRequestsTest, OpenInsideAShareLaunchesInPlaceSendCopiesWithUniqueNames) {
  startMenu();
  guestReady();
  const std::string doc = home.path() + "/Documents/rapor.txt";
  std::ofstream(doc) << "rapor";
  writeRequest("Oyun VM", AppShim::Mode::open, std::vector<std::string>{doc});
  menu->processRequests();
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].file, std::optional<std::string>("Z:\\Documents\\rapor.txt"));

  // The same file sent twice: copied into the send folder as the name, then "name 2".
  writeRequest("Oyun VM", AppShim::Mode::send, std::vector<std::string>{doc});
  menu->processRequests();
  ASSERT_TRUE(waitFor([&] { return launches().size() == 2; }));
  writeRequest("Oyun VM", AppShim::Mode::send, std::vector<std::string>{doc});
  menu->processRequests();
  EXPECT_EQ(parts.controller->toast->text(), "Windows'a gönderiliyor: rapor 2.txt") << "the copy's own name";
  EXPECT_EQ(parts.controller->toast->symbol(), "arrow.up.doc");
  ASSERT_TRUE(waitFor([&] { return launches().size() == 3; }));
  EXPECT_EQ(launches()[1].file, std::optional<std::string>("Z:\\Desktop\\rapor.txt"));
  EXPECT_EQ(launches()[2].file, std::optional<std::string>("Z:\\Desktop\\rapor 2.txt"));
  EXPECT_TRUE(fs::exists(home.path() + "/Desktop/rapor 2.txt"));

  // A file outside the shares is copied too.
  const std::string outside = home.path() + "/bin/not.txt";
  std::ofstream(outside) << "x";
  writeRequest("Oyun VM", AppShim::Mode::open, std::vector<std::string>{outside});
  menu->processRequests();
  ASSERT_TRUE(waitFor([&] { return launches().size() == 4; }));
  EXPECT_EQ(launches()[3].file, std::optional<std::string>("Z:\\Desktop\\not.txt"));
}

TEST_F(ShimRequestsTest, OpenOnHostChecksTheFileAndTheShares) {
  startMenu();
  const std::string doc = home.path() + "/Downloads/not.txt";
  std::ofstream(doc) << "x";
  fs::create_symlink("/etc/passwd", home.path() + "/Downloads/bag.txt");
  struct Case {
    std::string guest;
    std::string err;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"C:\\Windows\\win.ini", "[mac'te aç] reddedildi (paylaşım dışı): C:\\Windows\\win.ini\n", false},
      // A name that cannot be resolved does not map into a share.
      {"Z:\\Downloads\\yok.txt", "[mac'te aç] reddedildi (paylaşım dışı): Z:\\Downloads\\yok.txt\n", false},
      // A link out of the share resolves outside it.
      {"Z:\\Downloads\\bag.txt", "[mac'te aç] reddedildi (paylaşım dışı): Z:\\Downloads\\bag.txt\n", false},
      {"Z:\\Downloads\\not.txt", "[mac'te aç] " + home.path() + "/Downloads/not.txt açıldı=true\n", true},
      // The path is the guest's text: a line break in it shows escaped, on the one line.
      {"C:\\a\n[mac'te aç] /Users/u/x açıldı=true", "[mac'te aç] reddedildi (paylaşım dışı): C:\\a\\x0A[mac'te aç] /Users/u/x açıldı=true\n", false},
  };
  for (const auto& c : cases) {
    started.clear();
    std::string err = captured([&] { guestSays(AgentMessage{AgentMessage::OpenOnHost{c.guest}}); });
    EXPECT_EQ(err, c.err) << c.guest;
    EXPECT_EQ(!started.empty(), c.opened) << c.guest;
  }
  EXPECT_EQ(parts.controller->toast->text(), "");  // refusals outside the shares are only logged

  // A program inside a share is refused by the open-on-host rules, with a toast.
  const std::string script = home.path() + "/Downloads/kur.sh";
  std::ofstream(script) << "#!/bin/sh\n";
  fs::permissions(script, fs::perms(0755));
  started.clear();
  std::string err = captured([&] { guestSays(AgentMessage{AgentMessage::OpenOnHost{"Z:\\Downloads\\kur.sh"}}); });
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(err.rfind("[mac'te aç] reddedildi: " + script + " (", 0), 0u) << err;
  EXPECT_EQ(parts.controller->toast->symbol(), "lock");
  EXPECT_EQ(parts.controller->toast->text().rfind("Mac'te açılamadı: ", 0), 0u);
}

}  // namespace
}  // namespace pivla::integrationtest
