// Services requests taken from the launch arguments and delivered after launching, run in a
// program whose bundle declares what it provides.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "platform/proc/Process.h"
#include "platform/workspace/PropertyListXML.h"

namespace {

namespace fs = std::filesystem;

struct ServicesRun {
  int code;
  std::string output, error;
};

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = dir.path() + "/Provider.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    nlohmann::json info = {
        {"CFBundleIdentifier", "com.example.provider"},
        {"CFBundleExecutable", "provider"},
        {"NSServices",
         {{{"NSMessage", "openInWindows"}, {"NSPortName", "provider"}, {"NSSendFileTypes", {"public.item"}}}}}};
    std::ofstream(bundle + "/Contents/Info.plist") << workspace::propertyListXML(info);
    // A copy, not a link: the program finds its bundle from its own executable's path.
    fs::copy_file(UI_SERVICE_PROVIDER, bundle + "/Contents/MacOS/provider");
  }

  ServicesRun run(const std::vector<std::string>& args, bool provider = true) {
    proc::Spec spec;
    spec.executable = "/usr/bin/timeout";
    spec.arguments = {"30", bundle + "/Contents/MacOS/provider"};
    spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
    spec.environment = proc::currentEnvironment();
    (*spec.environment)["QT_QPA_PLATFORM"] = "offscreen";
    if (!provider) (*spec.environment)["UI_SERVICE_NO_PROVIDER"] = "1";
    spec.output = proc::Stream::pipe();
    spec.error = proc::Stream::pipe();
    auto r = proc::runAndWait(spec);
    return {r.termination.code(), r.output, r.error};
  }

  base::testing::ScratchDir dir{"ui-services"};
  std::string bundle;
};

// The provider gets the message after the end of launching, on the main thread, with the file
// URLs of the request; a web address on its pasteboard is not a file, and none of the request
// is taken for documents.
TEST_F(ServicesTest, TheDeclaredMessageReachesTheProviderAfterLaunching) {
  auto r = run({"-NSServiceMessage", "openInWindows", "file:///tmp/Kurulum%20Dosyas%C4%B1.exe",
                "https://example.org/a.txt", "file:///tmp/b"});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.output, "launched\nopenInWindows main\n/tmp/Kurulum Dosyası.exe\n/tmp/b\n");
}

TEST_F(ServicesTest, WhatIsNotDeliveredIsDroppedWithALogLine) {
  struct Case {
    std::vector<std::string> args;
    bool provider;
    std::string output, log;
  };
  const Case cases[] = {
      {{"-NSServiceMessage", "sendToWindows", "file:///tmp/a"}, true, "launched\n",
       "services: sendToWindows dropped: the bundle does not provide it"},
      {{"-NSServiceMessage", "openInWindows", "file:///tmp/a"}, false, "launched\n",
       "services: openInWindows dropped: no services provider"},
      {{"-NSServiceMessage"}, true, "launched\n", "services: a request without a message is dropped"},
      // Only the first arguments form a request; later ones are documents like any other.
      {{"/tmp/a", "-NSServiceMessage", "openInWindows"},
       true,
       "argument /tmp/a\nargument -NSServiceMessage\nargument openInWindows\nlaunched\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.provider);
    EXPECT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.output, c.output) << c.args.front();
    if (c.log.empty()) EXPECT_EQ(r.error.find("services:"), std::string::npos) << r.error;
    else EXPECT_NE(r.error.find(c.log), std::string::npos) << r.error;
  }
}

}  // namespace
