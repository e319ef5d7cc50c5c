// The control centre's side of the runner's environment (a VM's configuration turned into HV_*
// variables, then the launch's additions) read by the runner's own configuration readers: every
// setting changed from its default arrives with the same meaning, and every default arrives as
// the runner's default.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/cli/CLIStateFolder.h"
#include "core/library/DisposableSession.h"
#include "core/library/ResourceLocator.h"
#include "core/library/VMBundle.h"
#include "core/runner-control/AppControlChannel.h"
#include "core/runner-control/GPU3DGuard.h"
#include "core/runner-control/VMRunner.h"
#include "platform/runloop/TestLoop.h"
#include "pivla/settings/RunnerConfig.h"
#include "vmm/display/policies/GuestResolutionPolicy.h"
#include "vmm/runner/BootSplash.h"
#include "vmm/runner/PausePolicies.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace pivla {
namespace {

using kelto::VMConfig;

// Answers no to both file questions, so a lookup that goes through these hooks finds nothing and
// the result does not depend on what the machine running the tests has installed.
kelto::ResourceLocator noFilesLocator() {
  kelto::ResourceLocator l;
  l.executableURL = "/opt/app/bin/tavrin";
  l.bundleURL = "/opt/app/bin";
  l.fileExists = [](const std::string&) { return false; };
  // Copies the function just assigned, so this line has to stay below the fileExists assignment.
  l.isExecutable = l.fileExists;
  return l;
}

// Stands for the runner's side in these tests. A refusal and each note count as failures of the
// calling test. A missing configuration throws, because ASSERT macros need a function that returns
// void; GoogleTest reports the exception as a failure.
RunnerConfig readAsRunner(const kelto::Environment& env) {
  // everythingChanged uses 12288 and 6, so neither number of this pair can pass for a value that
  // got lost on the way.
  auto r = readRunnerConfig(env, {4096, 2}, {});
  EXPECT_TRUE(r.refusal.empty()) << r.refusal;
  for (const auto& note : r.notes) ADD_FAILURE() << "the runner ignored a written value: " << note;
  if (!r.config) throw std::runtime_error("refused");
  return *r.config;
}

// Every setting the configuration carries into the environment, each away from its default.
VMConfig everythingChanged() {
  // Three tests share this configuration, so a value changed here has to be changed in their
  // expectations too: cpus = 6, for one, is checked both on the directly built environment and
  // after the real launch.
  VMConfig c;
  // The space and the letters outside ASCII have to survive as a name and, in the tests' bundle
  // paths, as part of a file path.
  c.name = "Çalışma VM";
  c.cpus = 6;
  c.memoryMB = 12288;
  c.diskPath = "disks/main.raw";
  c.varsPath = "/elsewhere/vars.fd";
  c.isoPaths = {"/isos/setup.iso", "tools.iso"};
  c.network = kelto::VMNetworkMode::shared;
  // Covers both forms of a forward, without and with a host address, and a blank after the comma.
  c.portForwards = "tcp:2222:22, udp:127.0.0.1:5353:53";
  c.hostLoopback = "8080,9000";
  c.sharedFolders = {{"Projeler", "/home/u/Projeler", true, true}, {"Kapalı", "/home/u/x", false, false}};
  c.shareHomeFolders = true;
  c.sharedProfile = true;
  c.sharedProfileFolders = {kelto::VMSharedProfileFolder::documents, kelto::VMSharedProfileFolder::music};
  c.shareAllMacFiles = true;
  c.allMacFilesWritable = true;
  c.sharedClipboard = false;
  c.timeSync = false;
  c.onWindowClose = kelto::VMWindowCloseAction::keepRunning;
  c.autoPause = true;
  c.autoPauseMinutes = 15;
  c.resolution = "2560x1440";
  c.startupView = kelto::VMStartupView::fullScreen;
  c.bootSplash = false;
  c.coherence.showTaskbar = true;
  c.coherence.trayInMenuBar = false;
  c.coherence.autoFullscreen = false;
  c.coherence.windowShadow = false;
  c.coherence.windowBorder = true;
  c.coherence.animation = false;
  c.coherence.dockAppIcons = false;
  c.coherence.groupDockWindows = false;
  c.coherence.bounceOnFlash = false;
  c.coherence.reserveMacBars = false;
  c.coherence.maxStartFailures = 7;
  c.coherence.guestNotifications = true;
  c.coherence.guestIntegrationScope = kelto::CoherenceSettings::GuestIntegrationScope::always;
  c.coherence.macAppShims = true;
  c.coherence.cursorStyle = kelto::CoherenceSettings::CursorStyle::windows;
  // Output is on by default, so it is the input below that moves the mode from output to duplex.
  c.audioOutput = true;
  c.audioInput = true;
  c.batterySaver = kelto::VMBatterySaver::autoMode;
  c.batterySaverThreshold = 35;
  c.displayQuality = kelto::VMDisplayQuality::performance;
  c.reduceGuestEffects = true;
  // Read together with guestOS below: a Windows guest gets the split device and the tools' GPU
  // driver, a Linux guest gets neither. Changing one of the two alters the outcome of each test
  // that uses this configuration.
  c.gpu3D = true;
  c.guestOS = kelto::VMGuestOS::windows;
  c.autoUpdateTools = false;
  return c;
}

// Takes one configuration through the writer and then the reader without looking at the variables
// in between. A variable renamed on both sides still passes, while a unit or a word that the two
// sides understand differently fails.
TEST(LibraryEnvironment, EveryChangedSettingArrivesWithItsMeaning) {
  const kelto::VMBundle bundle("/vms/Çalışma VM.vm", everythingChanged());
  kelto::Environment env = bundle.pivlaEnvironment({}, noFilesLocator());
  const RunnerConfig r = readAsRunner(env);
  const WindowSettings& w = r.window;

  // Resources: a count of processors and MiB.
  EXPECT_EQ(r.cpus, 6);
  EXPECT_EQ(r.memoryMiB, 12288);
  // The same two numbers have to reach the window's resources as well as the top level, or the
  // window would show something other than what the machine gets.
  EXPECT_EQ(w.resources.cpus, 6);
  EXPECT_EQ(w.resources.memoryMiB, 12288);

  // Paths, relative ones inside the bundle.
  ASSERT_TRUE(r.board.disk);
  // The disk is asserted before this line because the optional is dereferenced here; a plain
  // EXPECT would carry on into an empty one. The other ASSERT lines in this file guard the lines
  // after them in the same way.
  EXPECT_EQ(r.board.disk->path, "/vms/Çalışma VM.vm/disks/main.raw");
  EXPECT_FALSE(r.board.disk->readOnly);
  EXPECT_EQ(r.varsPath, "/elsewhere/vars.fd");
  EXPECT_EQ(r.board.iso, "/isos/setup.iso");
  EXPECT_EQ(r.board.iso2, "/vms/Çalışma VM.vm/tools.iso");
  EXPECT_EQ(r.board.isoBus, davoz::BoardSpec::ISOBus::both);
  EXPECT_EQ(w.bundlePath, "/vms/Çalışma VM.vm");
  EXPECT_EQ(r.suspend.bundle, "/vms/Çalışma VM.vm");
  EXPECT_EQ(w.preview, bundle.previewURL());
  EXPECT_EQ(w.name, "Çalışma VM");
  // One choice is read in three places, the window settings, the board's display and the agent,
  // and they have to agree.
  EXPECT_TRUE(w.window);
  EXPECT_TRUE(r.board.display.window);
  EXPECT_TRUE(r.agent.window);

  // The firmware's resolution and the agent's logon resolution.
  ASSERT_TRUE(r.board.firmware.resolution);
  EXPECT_EQ(r.board.firmware.resolution->width, 2560u);
  EXPECT_EQ(r.board.firmware.resolution->height, 1440u);
  // The agent receives the resolution as text, while the firmware's copy is already parsed into
  // numbers, so the two are checked separately.
  EXPECT_EQ(r.agent.resolution, "2560x1440");

  // The window's choices.
  EXPECT_EQ(w.onClose, WindowCloseAction::keepRunning);
  EXPECT_EQ(w.startView, "fullScreen");
  EXPECT_FALSE(davoz::CoherenceStartup::wanted(w.startView, false));
  EXPECT_EQ(w.display.quality, davoz::DisplayQuality::performance);
  EXPECT_TRUE(w.display.reduceEffects);
  EXPECT_EQ(w.cursorStyle, davoz::HostCursorStyle::windows);
  EXPECT_EQ(w.guest, davoz::GuestOSHint::windows);
  // Asks for a splash that is explicitly forced off. The defaults test accepts anything but that.
  EXPECT_EQ(w.splashShown.forced, false);
  EXPECT_FALSE(w.tools.wants.autoInstall);

  // Minutes in the configuration, seconds in the runner's policy.
  auto autoPause = davoz::AutoPausePolicy::fromEnvironment(w.autoPause);
  ASSERT_TRUE(autoPause);
  // The 15 minutes have to come out as 900; passed on without conversion they would pause the
  // guest after 15 seconds.
  EXPECT_DOUBLE_EQ(autoPause->delay, 15 * 60);

  // Seamless mode's options.
  const davoz::CoherenceOptions& o = w.seamless.options;
  EXPECT_TRUE(o.showTaskbar);
  EXPECT_FALSE(o.trayInMenuBar);
  EXPECT_FALSE(o.autoFullscreen);
  EXPECT_FALSE(o.windowShadow);
  EXPECT_TRUE(o.windowBorder);
  EXPECT_FALSE(o.animation);
  EXPECT_FALSE(o.dockAppIcons);
  EXPECT_FALSE(o.groupDockWindows);
  EXPECT_FALSE(o.bounceOnFlash);
  EXPECT_FALSE(o.reserveMacBars);
  EXPECT_EQ(o.maxStartFailures, 7);

  // Guest integration: "always" for notifications; the tray follows the menu-bar option (off).
  EXPECT_EQ(r.integration.notifications, davoz::GuestIntegrationSetting::always);
  EXPECT_EQ(r.integration.tray, davoz::GuestIntegrationSetting::never);
  EXPECT_EQ(r.integration.appShims, true);

  // The agent's switches.
  EXPECT_FALSE(r.agent.clipboard);
  EXPECT_FALSE(r.agent.timeSync);
  // The clipboard switch has a second reader in the window's devices, which must follow the
  // agent's.
  EXPECT_FALSE(w.devices.clipboard);

  // Shares: the enabled folder read-only, the home folders, the profile and the whole Mac.
  bool projectShared = false;
  // The list also holds shares made from other settings, so the loop looks for names and fixes
  // neither order nor count. The flag is needed because an empty list would pass the loop without
  // a single check.
  for (const auto& s : r.board.sharedFolders.shares) {
    EXPECT_NE(s.name, "Kapalı") << "a disabled folder was shared";
    if (s.name == "Projeler") {
      projectShared = true;
      EXPECT_EQ(s.path, "/home/u/Projeler");
      EXPECT_TRUE(s.readOnly);
    }
  }
  EXPECT_TRUE(projectShared);
  EXPECT_TRUE(r.board.sharedFolders.enabled);
  // Compares vectors, so the order of the folders counts as well as their presence.
  EXPECT_EQ(r.agent.shareProfile.folders, (std::vector<davoz::SharedProfileFolder>{
                                              davoz::SharedProfileFolder::documents, davoz::SharedProfileFolder::music}));
  EXPECT_FALSE(r.agent.shareProfile.fullHome);
  // An optional with three states: unset when the Mac is not shared, true for read-only, false for
  // writable. The explicit comparison matters, because EXPECT_FALSE on the optional would test
  // whether it is unset, as the defaults test does.
  EXPECT_EQ(r.agent.shareProfile.macReadOnly, false);

  // Network: the user-mode NAT with its forwards and the loopback ports.
  EXPECT_EQ(r.network.choice, vmnetd::NetworkSettings::Choice::user);
  EXPECT_TRUE(r.network.forwardsGiven);
  EXPECT_TRUE(r.network.forwards.errors.empty());
  // The text splits at the comma into two rules. In "tcp:2222:22" the host port comes first,
  // giving 2222 to 22. The size is asserted since the rules are indexed below.
  ASSERT_EQ(r.network.forwards.rules.size(), 2u);
  EXPECT_EQ(r.network.forwards.rules[0].hostPort, 2222);
  EXPECT_EQ(r.network.forwards.rules[0].guestPort, 22);
  EXPECT_EQ(r.network.forwards.rules[1].proto, vmnetd::UserNATForward::Proto::udp);
  EXPECT_FALSE(r.network.hostLoopbackError);
  EXPECT_EQ(r.network.hostLoopback, vmnetd::UserNATLoopback::only({8080, 9000}));

  // Audio both ways; the battery saver while on battery, below 35 %.
  EXPECT_EQ(r.board.audio.mode, davoz::AudioMode::duplex);
  EXPECT_EQ(r.hostPower.batterySaver.mode, davoz::BatterySaverMode::auto_);
  EXPECT_EQ(r.hostPower.batterySaver.batteryThreshold, 35);

  // The 3D device for a Windows guest, with the tools' GPU driver.
  EXPECT_TRUE(r.board.gpu.gpu3d.enabled);
  EXPECT_TRUE(r.board.gpu.split3D);
  EXPECT_TRUE(r.board.gpu.blob);
  EXPECT_EQ(r.board.gpu.gpu3d.renderer, "virgl");
  EXPECT_EQ(r.board.uefiDisplay.mode, davoz::UEFIDisplayMode::both);
  EXPECT_EQ(r.board.uefiDisplay.gpuClassCode, 0x038000u);
  EXPECT_TRUE(w.tools.wants.gpu);
}

// Only the name is set, so this holds the configuration's defaults against the values expected
// from the runner. A default changed on one side alone shows up here.
TEST(LibraryEnvironment, DefaultsArriveAsTheRunnersDefaults) {
  VMConfig c;
  c.name = "Boş";
  const kelto::VMBundle bundle("/vms/Boş.vm", c);
  const RunnerConfig r = readAsRunner(bundle.pivlaEnvironment({}, noFilesLocator()));
  const WindowSettings& w = r.window;
  EXPECT_EQ(r.cpus, 2);
  EXPECT_EQ(r.memoryMiB, 4096);
  EXPECT_EQ(w.onClose, WindowCloseAction::ask);
  // No view is handed over at all; the optional is empty and holds no word for a default view.
  EXPECT_FALSE(w.startView);
  EXPECT_FALSE(davoz::AutoPausePolicy::fromEnvironment(w.autoPause));
  EXPECT_EQ(w.display.quality, davoz::DisplayQuality::quality);
  EXPECT_FALSE(w.display.reduceEffects);
  EXPECT_EQ(w.cursorStyle, davoz::HostCursorStyle::mac);
  EXPECT_NE(w.splashShown.forced, false);
  EXPECT_TRUE(w.tools.wants.autoInstall);
  EXPECT_FALSE(w.tools.wants.gpu);
  // Compares the whole options object with a default-constructed one, so the seamless defaults
  // need no list of their own here.
  EXPECT_EQ(w.seamless.options, davoz::CoherenceOptions{});
  EXPECT_EQ(r.integration.notifications, davoz::GuestIntegrationSetting::coherenceOnly);
  EXPECT_EQ(r.integration.tray, davoz::GuestIntegrationSetting::coherenceOnly);
  // False and not unset: an environment without HV_APP_SHIMS reads as nullopt, as the integration
  // settings test shows, so the off state has to arrive written out.
  EXPECT_EQ(r.integration.appShims, false);
  EXPECT_TRUE(r.agent.clipboard);
  EXPECT_TRUE(r.agent.timeSync);
  EXPECT_EQ(r.network.choice, vmnetd::NetworkSettings::Choice::none);
  EXPECT_EQ(r.board.audio.mode, davoz::AudioMode::output);
  EXPECT_EQ(r.hostPower.batterySaver.mode, davoz::BatterySaverMode::off);
  EXPECT_FALSE(r.board.gpu.gpu3d.enabled);
  EXPECT_TRUE(r.agent.shareProfile.folders.empty());
  EXPECT_FALSE(r.agent.shareProfile.macReadOnly);
}

// Each value of each choice the configuration offers, through the same two readers.
TEST(LibraryEnvironment, EveryChoiceOfEachSettingArrives) {
  // Builds a fresh default configuration on each call and applies one change to it, so a row
  // differs from the defaults only in what it sets and no row influences the next.
  auto read = [](std::function<void(VMConfig&)> change) {
    VMConfig c;
    c.name = "Seçim";
    change(c);
    return readAsRunner(kelto::VMBundle("/vms/Seçim.vm", c).pivlaEnvironment({}, noFilesLocator()));
  };
  // The two enums are separate types that meet only as text in the environment, so the table pairs
  // them by meaning. A value added to either one needs a row here.
  const std::pair<kelto::VMWindowCloseAction, WindowCloseAction> closes[] = {
      {kelto::VMWindowCloseAction::ask, WindowCloseAction::ask},
      {kelto::VMWindowCloseAction::shutdown, WindowCloseAction::shutdown},
      {kelto::VMWindowCloseAction::forceStop, WindowCloseAction::forceStop},
      {kelto::VMWindowCloseAction::keepRunning, WindowCloseAction::keepRunning}};
  for (const auto& row : closes)
    EXPECT_EQ(read([&](VMConfig& c) { c.onWindowClose = row.first; }).window.onClose, row.second) << toString(row.first);

  const std::pair<kelto::VMDisplayQuality, davoz::DisplayQuality::Case> qualities[] = {
      {kelto::VMDisplayQuality::quality, davoz::DisplayQuality::quality},
      {kelto::VMDisplayQuality::balanced, davoz::DisplayQuality::balanced},
      {kelto::VMDisplayQuality::performance, davoz::DisplayQuality::performance}};
  for (const auto& row : qualities)
    EXPECT_EQ(read([&](VMConfig& c) { c.displayQuality = row.first; }).window.display.quality, row.second);

  const std::pair<kelto::VMBatterySaver, davoz::BatterySaverMode> savers[] = {
      {kelto::VMBatterySaver::off, davoz::BatterySaverMode::off},
      {kelto::VMBatterySaver::autoMode, davoz::BatterySaverMode::auto_},
      {kelto::VMBatterySaver::always, davoz::BatterySaverMode::always}};
  for (const auto& row : savers)
    EXPECT_EQ(read([&](VMConfig& c) { c.batterySaver = row.first; }).hostPower.batterySaver.mode, row.second);

  // Two independent switches fold into a single mode; the four rows are all their combinations.
  const std::tuple<bool, bool, davoz::AudioMode> audio[] = {{false, false, davoz::AudioMode::off},
                                                            {true, false, davoz::AudioMode::output},
                                                            {false, true, davoz::AudioMode::input},
                                                            {true, true, davoz::AudioMode::duplex}};
  for (const auto& row : audio)
    EXPECT_EQ(read([&](VMConfig& c) { c.audioOutput = std::get<0>(row), c.audioInput = std::get<1>(row); }).board.audio.mode,
              std::get<2>(row));

  const std::pair<kelto::VMGuestOS, davoz::GuestOSHint> systems[] = {
      {kelto::VMGuestOS::windows, davoz::GuestOSHint::windows}, {kelto::VMGuestOS::linux, davoz::GuestOSHint::linux}};
  for (const auto& row : systems)
    EXPECT_EQ(read([&](VMConfig& c) { c.guestOS = row.first; }).window.guest, row.second);

  // Seamless start is wanted for "coherence" only; "window" and "fullScreen" pick their view.
  const std::pair<kelto::VMStartupView, bool> views[] = {{kelto::VMStartupView::last, false},
                                                         {kelto::VMStartupView::window, false},
                                                         {kelto::VMStartupView::fullScreen, false},
                                                         {kelto::VMStartupView::coherence, true}};
  for (const auto& row : views) {
    // Not every C++ standard lets a lambda capture a structured binding, so the lambda below reads
    // row.first and the bindings serve the assertions.
    const auto [written, seamless] = row;
    auto w = read([&](VMConfig& c) { c.startupView = row.first; }).window;
    EXPECT_EQ(davoz::CoherenceStartup::wanted(w.startView, false), seamless) << toString(written);
    // The view's own word is what the runner should see. For last, only the seamless outcome above
    // is checked.
    if (written != kelto::VMStartupView::last) EXPECT_EQ(w.startView, toString(written));
  }

  // The three ways of sharing the whole Mac.
  const std::tuple<bool, bool, std::optional<bool>> mac[] = {
      {false, false, std::nullopt}, {true, false, true}, {true, true, false}};
  // The meaning flips on the way: writable in the configuration becomes read-only in the runner,
  // so {true, true} arrives as false and {true, false} as true.
  for (const auto& row : mac)
    EXPECT_EQ(read([&](VMConfig& c) { c.shareAllMacFiles = std::get<0>(row), c.allMacFilesWritable = std::get<1>(row); })
                  .agent.shareProfile.macReadOnly,
              std::get<2>(row));

  // Each resolution the settings offer and one typed by hand, for the firmware and the logon.
  std::vector<std::string> resolutions = VMConfig::resolutionChoices();
  // The capital X checks that either case of the separator is accepted from writer to reader.
  resolutions.push_back("3840X2160");
  for (const auto& text : resolutions) {
    // Validity comes first because the split below relies on a separator. Without one, x would be
    // npos, x + 1 would wrap to 0 and both halves would be the whole text.
    ASSERT_TRUE(VMConfig::isValidResolution(text)) << text;
    auto r = read([&](VMConfig& c) { c.resolution = text; });
    const auto x = text.find_first_of("xX");
    // The expected numbers come from the text itself, "3840X2160" giving 3840 and 2160, so a
    // resolution added to the choices is covered with no further edit.
    const uint32_t width = uint32_t(std::stoul(text.substr(0, x))), height = uint32_t(std::stoul(text.substr(x + 1)));
    ASSERT_TRUE(r.board.firmware.resolution) << text;
    EXPECT_EQ(r.board.firmware.resolution->width, width) << text;
    EXPECT_EQ(r.board.firmware.resolution->height, height) << text;
    // The other two candidates are left empty, so the result can come only from the agent's
    // resolution.
    auto logon = davoz::LogonResolution::pick(std::nullopt, r.agent.resolution, std::nullopt);
    ASSERT_TRUE(logon) << text;
    EXPECT_EQ(logon->width, int(width)) << text;
    EXPECT_EQ(logon->height, int(height)) << text;
  }

  // Each profile folder on its own, by the folder it shares on the Mac.
  for (auto folder : kelto::allVMSharedProfileFolders()) {
    // The folders come from the library's own list, so a folder added there is tried here too. The
    // Mac folder name is the common ground on which the two enums are compared.
    auto shared = read([&](VMConfig& c) { c.sharedProfile = true, c.sharedProfileFolders = {folder}; });
    ASSERT_EQ(shared.agent.shareProfile.folders.size(), 1u) << toString(folder);
    EXPECT_EQ(davoz::SharedProfileFolders::macName(shared.agent.shareProfile.folders[0]),
              kelto::SharedProfileFolder::macName(folder));
  }

  // The guest's access to the Mac's own services, in each form the settings accept.
  const std::pair<const char*, vmnetd::UserNATLoopback> loopbacks[] = {
      {"off", vmnetd::UserNATLoopback::off()},
      {"tümü", vmnetd::UserNATLoopback::all()},
      {" 5432; 8080 ", vmnetd::UserNATLoopback::only({5432, 8080})}};
  // Semicolons and surrounding blanks are accepted besides the comma used in everythingChanged: "
  // 5432; 8080 " becomes the ports 5432 and 8080.
  for (const auto& row : loopbacks) {
    const auto& [written, meant] = row;
    auto net = read([&](VMConfig& c) { c.network = kelto::VMNetworkMode::shared, c.hostLoopback = row.first; }).network;
    EXPECT_EQ(net.hostLoopback, meant) << written;
    // Checked apart from the value, because shared mode with no loopback text also yields off, as
    // asserted further down; a rejected text could otherwise look like a correct "off".
    EXPECT_FALSE(net.hostLoopbackError) << written;
  }

  // The whole home instead of the profile folders.
  auto home = read([](VMConfig& c) { c.sharedProfile = true, c.sharedProfileFullHome = true; });
  EXPECT_TRUE(home.agent.shareProfile.fullHome);

  // Each network mode.
  EXPECT_EQ(read([](VMConfig& c) { c.network = kelto::VMNetworkMode::host; }).network.choice,
            vmnetd::NetworkSettings::Choice::helper);
  // The choice alone says only that the helper is used; the mode tells which kind of network it is
  // asked for.
  EXPECT_EQ(read([](VMConfig& c) { c.network = kelto::VMNetworkMode::host; }).network.mode, vmnetd::NetdMode::host);
  EXPECT_EQ(read([](VMConfig& c) { c.network = kelto::VMNetworkMode::shared; }).network.hostLoopback,
            vmnetd::UserNATLoopback::off());

  // A Linux guest with 3D: the device without the Windows layout or the tools' driver.
  auto linux3D = read([](VMConfig& c) { c.gpu3D = true, c.guestOS = kelto::VMGuestOS::linux; });
  EXPECT_TRUE(linux3D.board.gpu.gpu3d.enabled);
  EXPECT_FALSE(linux3D.board.gpu.split3D);
  EXPECT_FALSE(linux3D.window.tools.wants.gpu);
}

// What `dravo start` changes for its view, its control pipe and its transfer folder.
TEST(LibraryEnvironment, DravosStartViewsArrive) {
  struct Case {
    kelto::CLIStartView view;
    bool window;
    std::optional<std::string> startView;
    bool seamless;
  };
  // The default view and headless both hand over no start view, so the window flag is what tells
  // them apart.
  const Case cases[] = {{kelto::CLIStartView::defaultView, true, std::nullopt, false},
                        {kelto::CLIStartView::headless, false, std::nullopt, false},
                        {kelto::CLIStartView::coherence, true, "coherence", true},
                        {kelto::CLIStartView::window, true, "window", false},
                        {kelto::CLIStartView::fullscreen, true, "fullScreen", false}};
  VMConfig c;
  c.name = "Komut";
  const kelto::VMBundle plain("/vms/Komut.vm", c);
  const kelto::CLIPaths paths("/vms");
  for (const auto& k : cases) {
    SCOPED_TRACE(kelto::cliStartViewText(k.view));
    // Each row gets its own bundle at the same url, which keeps the pipe and transfer paths
    // computed from plain valid for it.
    const kelto::VMBundle started(
        plain.url, kelto::applyCLIStartView(k.view, c, paths.fifo(plain), paths.transferDir(plain)));
    const RunnerConfig r = readAsRunner(started.pivlaEnvironment({}, noFilesLocator()));
    EXPECT_EQ(r.window.window, k.window);
    EXPECT_EQ(r.board.display.window, k.window);
    EXPECT_EQ(r.window.startView, k.startView);
    EXPECT_EQ(davoz::CoherenceStartup::wanted(r.window.startView, false), k.seamless);
    // Written out in full and not taken from paths.fifo, so a change to the layout below /vms
    // fails here. The pipe is expected for each view, headless included.
    EXPECT_EQ(r.controlPipe, "/vms/.dravo/run/Komut.fifo");
    bool transfer = false;
    // Name, path and write access have to meet in one and the same share; other shares are
    // ignored.
    for (const auto& s : r.board.sharedFolders.shares)
      transfer = transfer || (s.name == "dravo-transfer" && s.path == paths.transferDir(plain) && !s.readOnly);
    EXPECT_TRUE(transfer);
  }
}

// The launch's additions: the 3D guard's variables, the disposable session's clones, the
// automation pipe and the saved state to resume from.
TEST(LibraryEnvironment, TheLaunchsAdditionsArrive) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(testing::TempDir()) / "library-environment-launch";
  // Clears what an earlier run may have left, since a throw or a failed ASSERT skips the removal
  // at the end. A missing folder is no error for remove_all.
  fs::remove_all(root);
  fs::create_directories(root / "Çalışma VM.vm");
  VMConfig c = everythingChanged();
  const kelto::VMBundle bundle((root / "Çalışma VM.vm").string(), c);
  kelto::Environment env = bundle.pivlaEnvironment({}, noFilesLocator());

  // The additions from here on edit env in place, on top of the bundle's variables, so the
  // bundle's environment has to be built before them.
  const auto split = kelto::GPU3DLaunchMode::full(kelto::GPU3DLayout::split);
  kelto::GPU3DGuard::apply(split, env, c.extraEnv, std::nullopt, std::nullopt, c.wantsVDisplay());
  kelto::CLIPaths paths(root.string());
  // Returns the pipe's path and also leaves it in env, from where the runner's reader has to find
  // the same path.
  const std::string fifo = kelto::AppControlChannel::prepare(env, paths, bundle);
  env[kelto::DisposableSession::envKey] = (root / "session").string();
  env["HV_RESUME"] = (root / "Çalışma VM.vm" / "suspend").string();

  const RunnerConfig r = readAsRunner(env);
  EXPECT_EQ(r.controlPipe, fifo);
  // Rules out two empty strings, which would have passed the comparison above.
  EXPECT_FALSE(fifo.empty());
  // The expected text is read back from env, so this checks that it is carried over and leaves its
  // wording to the guard.
  EXPECT_EQ(r.window.gpu3D.guard, env.at(kelto::GPU3DGuard::envKey));
  EXPECT_TRUE(r.board.gpu.gpu3d.enabled);
  EXPECT_TRUE(r.board.gpu.split3D);
  // A full launch gives no reason for a safe mode, in contrast to the real launch in the next
  // test.
  EXPECT_FALSE(r.window.gpu3D.safeReason);
  EXPECT_EQ(r.window.disposable, (root / "session").string());
  // The one session variable has two readers, the window settings and the suspend settings.
  EXPECT_TRUE(r.suspend.disposable);
  EXPECT_EQ(r.suspend.resume, (root / "Çalışma VM.vm" / "suspend").string());
  fs::remove_all(root);
}

// The whole launch, as the control centre makes it, with a stand-in runner that only records
// the environment it was given: what the real readers take from it.
TEST(LibraryEnvironment, ARealLaunchGivesTheRunnerItsSettings) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(testing::TempDir()) / "library-environment-real-launch";
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  const std::string record = (root / "environment").string();
  const std::string stand = (root / "bin" / "pivla").string();
  // The script ends entries with a zero byte, so values with line breaks stay whole. It writes to
  // a .part file and renames it, so the record exists only once complete. With exec, the shell
  // becomes the sleep, and killing the one pid leaves no child behind. The temporary stream closes
  // at the end of the statement, before the script is started.
  std::ofstream(stand) << "#!/bin/sh\n/usr/bin/env -0 > \"" << record << ".part\" && mv \"" << record << ".part\" \""
                       << record << "\"\nexec sleep 300\n";
  // A newly written file has no execute permission, and the launch needs it.
  fs::permissions(stand, fs::perms(0755));

  VMConfig c = everythingChanged();
  // Takes the route of the free extra variables and not that of a setting. 12.5 is exact in
  // binary, so the plain equality check further down holds.
  c.extraEnv["HV_SHUTDOWN_TIMEOUT"] = "12.5";
  const kelto::VMBundle bundle((root / "Çalışma VM.vm").string(), c);
  fs::create_directories(bundle.url);
  bundle.save();

  // Declared before the runner and so destroyed after it, as locals go in reverse order.
  runloop::TestLoop loop;
  auto runner = kelto::VMRunner::make(bundle, stand, "/fw/code.fd");
  // No tools image is offered, so the launch does not depend on one being present. This and the
  // control channel are set before start so that the launch sees them.
  runner->toolsISOProvider = [] { return std::nullopt; };
  // Roots the control pipe in the test's own folder, away from a real one and removed with the
  // rest.
  runner->controlChannel = kelto::CLIPaths(root.string());
  runner->start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The script runs in another process and the file is its only signal, hence the polling. The
  // limit keeps a failed launch from hanging the suite.
  while (!fs::exists(record) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(record)) << "the stand-in runner never started";

  std::map<std::string, std::string> env;
  {
    std::ifstream in(record, std::ios::binary);
    std::string entry;
    // Splits at the first equals sign only, so "A=b=c" gives A the value "b=c". An entry without
    // one is dropped.
    while (std::getline(in, entry, '\0'))
      if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  if (auto pid = runner->state().ownPid()) ::kill(*pid, SIGKILL);
  // The process's end is noticed through the loop, so the loop has to turn until the state no
  // longer holds a pid; only then is the folder removed.
  loop.runUntil([&] { return !runner->state().ownPid(); }, 30);

  const RunnerConfig r = readAsRunner(env);
  EXPECT_EQ(r.cpus, 6);
  EXPECT_EQ(r.memoryMiB, 12288);
  EXPECT_EQ(r.shutdownTimeoutSeconds, 12.5);
  // Worked out again from the root and the bundle, so it also proves that the launch used the
  // control channel given above.
  EXPECT_EQ(r.controlPipe, kelto::CLIPaths(root.string()).fifo(bundle));
  EXPECT_EQ(r.window.onClose, WindowCloseAction::keepRunning);
  EXPECT_EQ(r.window.startView, "fullScreen");
  EXPECT_EQ(r.network.choice, vmnetd::NetworkSettings::Choice::user);
  EXPECT_EQ(r.board.audio.mode, davoz::AudioMode::duplex);
  EXPECT_EQ(r.hostPower.batterySaver.batteryThreshold, 35);
  EXPECT_EQ(r.window.seamless.options.maxStartFailures, 7);
  // A Windows guest with 3D and no driver report yet starts in the guard's safe mode: the 3D
  // device stays away and the window learns why.
  EXPECT_EQ(r.window.gpu3D.guard, "safe:noreport");
  // The guard's text after "safe:" becomes a typed reason for the window.
  EXPECT_EQ(r.window.gpu3D.safeReason, davoz::GPU3DGuardBannerPolicy::Reason::noReport);
  // The configuration still asks for 3D; the guard's safe mode overrules it, where the full mode
  // in the previous test left the device on.
  EXPECT_FALSE(r.board.gpu.gpu3d.enabled);
  EXPECT_FALSE(r.board.gpu.split3D);
  fs::remove_all(root);
}

}  // namespace
}  // namespace pivla
