// The preview extension through the extension host, on the inspection fixtures (mingw programs
// and wixl packages), with the page rendered by headless Chromium.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/testing/ScratchDir.h"
#include "exe-inspect/ExePreviewHTML.h"
#include "exe-inspect/ExeSummary.h"
#include "platform/quicklook/QLHost.h"
#include "platform/quicklook/tests/EntryFunction.h"
#include "quicklook/preview/ExePreviewProvider.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string fixture(const std::string& name) { return std::string(EXE_FIXTURES) + "/" + name; }

// A missing file reads as empty, so an absent output shows up as a failed comparison.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
std::string readText(const std::string& path) {
  auto b = readBytes(path);
  return std::string(b.begin(), b.end());
}

// Gives the command's exit status, or -1 if the shell itself did not exit normally, which matches
// none of the expected codes.
int shell(const std::string& command) {
  int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Preview {
  int status;
  json meta;
  std::string err;
};

// Runs the extension in a separate host process, which writes its results into the scratch folder.
// Standard error is kept there too, so a failing status can be explained.
Preview runHost(const base::testing::ScratchDir& out, const std::string& file) {
  Preview p;
  p.status = shell(std::string(QL_HOST) + " -x " + PREVIEW_BUNDLE + " -o " + out.path() + " preview '" + file + "' 2>" +
                   (out / "stderr"));
  // Parsing without exceptions turns missing or broken output into a discarded value, so the
  // caller's status check reports the failure.
  p.meta = json::parse(readText(out / "preview.json"), nullptr, false);
  p.err = readText(out / "stderr");
  return p;
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> pngSize(const std::vector<uint8_t>& png) {
  // Width and height sit at offsets 16 and 20, most significant byte first, so 24 bytes are
  // needed; 00 00 01 00 reads as 256. Shorter data gives 0 by 0, which no check expects.
  if (png.size() < 24) return {0, 0};
  auto be = [&](size_t at) { return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3]; };
  return {be(16), be(20)};
}

}  // namespace

TEST(ExePreview, ProgramsAndPackagesWithIcons) {
  for (const std::string name : {"app64.exe", "product.msi", "arm64.exe"}) {
    SCOPED_TRACE(name);
    base::testing::ScratchDir out("ql-preview");
    Preview p = runHost(out, fixture(name));
    ASSERT_EQ(p.status, 0) << p.err;
    // The expected values come from calling the reader and renderer directly in the test, so the
    // checks show that the host and extension pass them on unchanged.
    auto summary = exeinspect::ExeSummaryReader::summaryOfFile(fixture(name));
    ASSERT_TRUE(summary);
    auto best = summary->bestIcon(192);
    ASSERT_TRUE(best);
    EXPECT_EQ(p.meta["title"], summary->title());
    EXPECT_EQ(p.meta["contentType"], "public.html");
    EXPECT_EQ(p.meta["contentSize"], (json{{"width", 560.0}, {"height", 420.0}}));
    EXPECT_EQ(p.meta["stringEncoding"], "utf-8");
    EXPECT_EQ(p.meta["attachments"], (json::array({{{"name", "icon.png"}, {"contentType", "public.png"}, {"bytes", best->png.size()}}})));
    EXPECT_EQ(readText(out / "preview.html"), exeinspect::ExePreviewHTML::render(*summary, std::string("cid:icon.png")));
    // The attachment is the icon chosen for 192 pixels, and it decodes.
    auto icon = readBytes(out / "icon.png");
    EXPECT_EQ(icon, best->png);
    auto image = quicklook::CGImageSource::createWithData(icon);
    ASSERT_TRUE(image && image->createImageAtIndex(0));
    EXPECT_EQ(image->createImageAtIndex(0)->width(), best->width);
  }
}

TEST(ExePreview, IconOfAtLeast192PixelsIsAttached) {
  base::testing::ScratchDir out("ql-preview-256");
  ASSERT_EQ(runHost(out, fixture("app64.exe")).status, 0);
  // Icons of 16, 32, 48 and 256 pixels: the first width of at least 192.
  EXPECT_EQ(pngSize(readBytes(out / "icon.png")), std::make_pair(256u, 256u));
}

TEST(ExePreview, NoIconGivesThePlaceholderAndNoAttachments) {
  base::testing::ScratchDir out("ql-preview-noicon");
  for (const std::string name : {"codepage0.msi", "tool32.exe"}) {
    SCOPED_TRACE(name);
    Preview p = runHost(out, fixture(name));
    ASSERT_EQ(p.status, 0) << p.err;
    auto summary = exeinspect::ExeSummaryReader::summaryOfFile(fixture(name));
    ASSERT_TRUE(summary);
    EXPECT_EQ(p.meta["title"], summary->title());
    EXPECT_EQ(p.meta["attachments"], json::array());
    std::string page = readText(out / "preview.html");
    EXPECT_EQ(page, exeinspect::ExePreviewHTML::render(*summary, std::nullopt));
    EXPECT_NE(page.find("<div class=\"icon none\"></div>"), std::string::npos);
    // Both runs share the folder, so icon.png must stay absent after each.
    EXPECT_FALSE(fs::exists(out / "icon.png"));
  }
  // Without version information the title is the file name.
  EXPECT_EQ(runHost(out, fixture("tool32.exe")).meta["title"], "tool32.exe");
}

TEST(ExePreview, UnreadableOrOversizedFilesFail) {
  base::testing::ScratchDir out("ql-preview-fail");
  const std::string big = out / "big.exe";
  {
    std::ofstream f(big, std::ios::binary);
    f << "MZ";
  }
  // One byte more than 4 GiB, 4294967297 bytes. The 64-bit operand matters because shifting a
  // 32-bit int by 32 places is undefined.
  fs::resize_file(big, (uint64_t{1} << 32) + 1);  // sparse
  for (const std::string& file : {big, out / "missing.exe"}) {
    SCOPED_TRACE(file);
    Preview p = runHost(out, file);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.meta["error"]["domain"], "ExePreviewProvider.Failure");
    // unreadable is the sole Failure value, so an oversized file and a missing one both give code
    // 0.
    EXPECT_EQ(p.meta["error"]["code"], 0);
    EXPECT_FALSE(fs::exists(out / "preview.html"));
  }
}

TEST(ExePreview, CompletesOnceFromItsOwnTask) {
  keltoql::ExePreviewProvider provider;
  auto outcome = quicklook::QLHost::preview(provider, {fixture("app64.exe")});
  auto* reply = std::get_if<std::shared_ptr<quicklook::QLPreviewReply>>(&outcome);
  ASSERT_TRUE(reply);
  // Attachments appear when the data is produced.
  EXPECT_TRUE((*reply)->attachments.empty());
  // This call runs the reply's closure, which fills in the attachments, so the count below must
  // come after it.
  EXPECT_FALSE((*reply)->data().empty());
  EXPECT_EQ((*reply)->attachments.count("icon.png"), 1u);
}

// A request whose answer is still being taken must not hold up the one asked for after it:
// the first completion waits here until the second has come, which a provider that runs its
// requests one after another never delivers.
TEST(ExePreview, RequestsRunInTasksOfTheirOwn) {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, int> completions;
  std::set<std::thread::id> threads;
  bool secondArrivedFirst = false;
  {
    // The provider lives in an inner scope so its destructor joins both tasks while the variables
    // the completions refer to still exist. After that the results can be read without the lock.
    keltoql::ExePreviewProvider provider;
    auto completion = [&](const std::string& name) {
      // The shared state is captured by reference but name by value, since the parameter may be
      // gone when the task calls this.
      return [&, name](std::shared_ptr<quicklook::QLPreviewReply> reply, std::optional<quicklook::QLError> error) {
        std::unique_lock guard(lock);
        EXPECT_TRUE(reply) << name;
        EXPECT_FALSE(error) << name;
        ++completions[name];
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        // Waiting releases the lock, which lets the second completion get in and record itself.
        // The limit of 120 seconds turns a provider that serialises its requests into a failure
        // and not a hang.
        if (name == "first")
          secondArrivedFirst = changed.wait_for(guard, std::chrono::seconds(120), [&] { return completions.count("second"); });
      };
    };
    provider.providePreview({fixture("app64.exe")}, completion("first"));
    {
      std::unique_lock guard(lock);
      // The second request is made once the first completion has begun, so the first task is sure
      // to be still occupied.
      ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(120), [&] { return completions.count("first"); }));
    }
    provider.providePreview({fixture("app64.exe")}, completion("second"));
  }  // the provider finishes both before it goes
  EXPECT_TRUE(secondArrivedFirst) << "the second request waited for the first one's completion";
  EXPECT_EQ(completions, (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
  // The first thread is still running when the second starts, so its identifier cannot have been
  // reused. The last check rules out a completion on the caller's thread.
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ExePreview, ChromiumRendersThePage) {
  base::testing::ScratchDir out("ql-preview-shot");
  ASSERT_EQ(runHost(out, fixture("app64.exe")).status, 0);
  // The viewer's page points at the attachment file.
  std::string view = readText(out / "view.html");
  EXPECT_NE(view.find("src=\"icon.png\""), std::string::npos);
  const std::string shot = out / "shot.png";
  // HOME and the profile stay in the scratch folder, away from the user's own settings. timeout
  // ends a stuck browser with a failing status, and the window has the reply's content size, so
  // the screenshot must measure 560 by 420.
  int status = shell("HOME=" + out.path() + " timeout 60 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
                     "--user-data-dir=" + (out / "profile") + " --window-size=560,420 --screenshot=" + shot +
                     " file://" + (out / "view.html") + " >" + (out / "chromium.log") + " 2>&1");
  ASSERT_EQ(status, 0) << readText(out / "chromium.log");
  EXPECT_EQ(pngSize(readBytes(shot)), std::make_pair(560u, 420u));
  EXPECT_EQ(shell("pngcheck -q " + shot), 0);
}

TEST(ExePreview, EntryFunctionOutsideAHostReturns64) {
  // Calls the exported function in the built bundle's binary; the pair holds its return value and
  // the text it wrote.
  auto run = quicklook::testing::runEntryFunction(std::string(PREVIEW_BUNDLE) + "/kelto-ql-preview", "kelto_ql_preview_main");
  ASSERT_TRUE(run) << dlerror();
  EXPECT_EQ(run->first, 64);
  EXPECT_EQ(run->second, "Quick Look uzantısıdır (.appex içinde çalışır)\n");
}
