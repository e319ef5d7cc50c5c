/*
 * Chooses how a Windows guest may use 3D from three inputs: the VM's settings, the guest's driver
 * report and the stored guard state. decide turns them into a launch mode, apply writes that mode
 * into the runner's environment, and stepDown produces the next guard state after a failure. Guard
 * records are tied to a driver signature, so they stop applying once the guest reports different
 * drivers. The GPU3DBundle functions feed the same logic from the bundle's files and store the
 * results there.
 */
#include "core/runner-control/GPU3DGuard.h"

#include <unistd.h>

#include <charconv>
#include <vector>

#include "core/library/LibraryText.h"

namespace kelto {

namespace {

double seconds(GPU3DGuard::Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Splits at dots into numbers. Empty pieces are skipped, so "1..2" and "1.2." both give {1, 2}. A
// piece that is not wholly a number or does not fit in 64 bits makes the whole text unreadable, as
// does a text with no pieces.
std::optional<std::vector<int64_t>> versionPieces(std::string_view text) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      int64_t value = 0;
      auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
      out.push_back(value);
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool has(const Environment& env, const std::string& key) { return env.count(key) > 0; }

}  // namespace

std::string toString(GPU3DLayout v) { return v == GPU3DLayout::split ? "split" : "combined"; }
std::string toString(GPU3DSafeReason v) {
  switch (v) {
    case GPU3DSafeReason::noReport: return "noreport";
    case GPU3DSafeReason::drivers: return "drivers";
    case GPU3DSafeReason::crashLoop: return "crashloop";
  }
  return "";
}
// Desktop failures are spelled "dwm", the same word stepDown stores as the cause and statusText
// compares against.
std::string toString(GPU3DStepCause v) { return v == GPU3DStepCause::crashLoop ? "crashloop" : "dwm"; }

std::optional<GPU3DLayout> parseGPU3DLayout(std::string_view raw) {
  if (raw == "split") return GPU3DLayout::split;
  if (raw == "combined") return GPU3DLayout::combined;
  return std::nullopt;
}

// The profile must match exactly, while the render version only has to reach the minimum:
// "0.4.20754.940" falls short and "0.4.20755" passes.
bool GPU3DDriverReport::supportsCombined() const {
  if (!isReady()) return false;
  auto renderVersion = render();
  if (!renderVersion) return false;
  if (quellinProfile() != std::optional<std::string>(GPU3DGuard::combinedProfile)) return false;
  return GPU3DGuard::versionAtLeast(*renderVersion, GPU3DGuard::combinedMinRender);
}

// Only consecutive early resets add up, since a boot that does not qualify sets the count back to
// zero. Resets after 40 and then 90 seconds return true on the second; an uptime of exactly 180 no
// longer counts. After a true answer the count starts over.
bool GPU3DCrashWatch::bootEnded(const GPU3DLaunchMode& mode, bool guestReset, double uptime, bool agentReported) {
  bool counts = mode.isFull() && guestReset && uptime < window && !agentReported;
  if (!counts) {
    count = 0;
    return false;
  }
  if (++count >= limit) {
    count = 0;
    return true;
  }
  return false;
}

namespace GPU3DGuard {

// Compares piece by piece as numbers, so "0.10" is above "0.9", and missing pieces count as zero,
// so "1.2" equals "1.2.0". An unreadable version on either side gives false, which keeps unknown
// drivers out of the combined layout.
bool versionAtLeast(std::string_view a, std::string_view b) {
  auto pa = versionPieces(a), pb = versionPieces(b);
  if (!pa || !pb) return false;
  size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa->size() ? (*pa)[i] : 0;
    int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y;
  }
  return true;
}

GPU3DLaunchMode decide(bool gpu3D, VMGuestOS guestOS, const Environment& extraEnv,
                       const std::optional<GPU3DGuestState>& guest, const std::optional<GPU3DGuardState>& guardState) {
  if (!gpu3D) return GPU3DLaunchMode::off();
  if (guestOS == VMGuestOS::linux) return GPU3DLaunchMode::direct();
  auto forced = extraEnv.find("HV_GPU3D");
  if (forced != extraEnv.end() && text::lowercased(forced->second) == "off")
    return GPU3DLaunchMode::full(GPU3DLayout::split);
  if (!guest) return GPU3DLaunchMode::safe(GPU3DSafeReason::noReport);
  GPU3DDriverReport report = guest->report();
  if (!report.isReady()) return GPU3DLaunchMode::safe(GPU3DSafeReason::drivers);
  std::string signature = report.signature();
  // The block is tested before the layouts, so it also overrides a split-only record for the same
  // drivers. An empty blockedGpu matches no signature.
  if (guardState && guardState->blockedGpu == signature) return GPU3DLaunchMode::safe(GPU3DSafeReason::crashLoop);
  if (report.supportsCombined()) {
    if (guardState && guardState->splitOnlyGpu == signature) return GPU3DLaunchMode::full(GPU3DLayout::split);
    return GPU3DLaunchMode::full(GPU3DLayout::combined);
  }
  return GPU3DLaunchMode::full(GPU3DLayout::split);
}

// One step at a time: a failure in the combined layout leads to split, a failure in split leads to
// safe mode. The state passed in is copied and only the fields of the current step change, so the
// split-only record survives a later block.
StepDown stepDown(const std::optional<GPU3DGuardState>& state, const std::string& signature, GPU3DLayout layout,
                  GPU3DStepCause cause, Time now) {
  GPU3DGuardState s = state.value_or(GPU3DGuardState{});
  // Left empty for a crash loop; apply fills in "crashloop" when it finds no cause.
  std::optional<std::string> causeText;
  if (cause == GPU3DStepCause::desktop) causeText = "dwm";
  if (layout == GPU3DLayout::combined) {
    s.splitOnlyGpu = signature;
    s.splitAt = seconds(now);
    s.splitCause = causeText;
    return {s, GPU3DLaunchMode::full(GPU3DLayout::split)};
  }
  s.blockedGpu = signature;
  s.crashLoopAt = seconds(now);
  s.blockedCause = causeText;
  // The mode's reason is crashLoop for desktop failures as well. What tells the two apart is
  // blockedCause.
  return {s, GPU3DLaunchMode::safe(GPU3DSafeReason::crashLoop)};
}

// Expects env to hold the runner's variables already and edits them in place. Off and direct leave
// it untouched.
void apply(const GPU3DLaunchMode& mode, Environment& env, const Environment& extraEnv,
           const std::optional<GPU3DGuardState>& guardState, const std::optional<GPU3DGuestState>& guest,
           bool vdisplay) {
  switch (mode.kind) {
    case GPU3DLaunchMode::Kind::off:
    case GPU3DLaunchMode::Kind::direct:
      return;
    case GPU3DLaunchMode::Kind::safe:
      // Takes the 3D defaults back out, except for keys the user set in extraEnv.
      for (const auto& [key, value] : VMConfig::gpu3DEnvironment())
        if (!has(extraEnv, key)) env.erase(key);
      // Comes after the removal, so a key found in both sets ends up with the virtual display's
      // value.
      if (vdisplay && !has(extraEnv, "HV_GPU"))
        for (const auto& [key, value] : VMConfig::vdisplayEnvironment()) env[key] = value;
      env[envKey] = "safe:" + toString(mode.reason);
      if (mode.reason == GPU3DSafeReason::crashLoop && guardState && guardState->blockedGpu) {
        env[blockedEnvKey] = *guardState->blockedGpu;
        env[causeEnvKey] = guardState->blockedCause.value_or("crashloop");
      }
      return;
    case GPU3DLaunchMode::Kind::full:
      env[envKey] = "full:" + toString(mode.layout);
      // A user's own HV_GPU3D_SPLIT stays as it is, although the guard variable above still names
      // the chosen layout.
      if (!has(extraEnv, "HV_GPU3D_SPLIT")) env["HV_GPU3D_SPLIT"] = mode.layout == GPU3DLayout::split ? "1" : "0";
      // A cause is passed on only if the split record belongs to the drivers reported now. Drivers
      // that merely lack support for the combined layout get none.
      if (mode.layout == GPU3DLayout::split && guardState && guardState->splitOnlyGpu && guest &&
          *guardState->splitOnlyGpu == guest->report().signature())
        env[causeEnvKey] = guardState->splitCause.value_or("crashloop");
      return;
  }
}

std::string statusText(bool gpu3D, VMGuestOS guestOS, const std::optional<GPU3DGuestState>& guest,
                       const std::optional<GPU3DGuardState>& guardState) {
  GPU3DDriverReport report = guest ? guest->report() : GPU3DDriverReport{};
  // Decided as if 3D were switched on and without the user's extra variables, so the text can
  // describe the drivers even while the box is unchecked. The real setting matters only further
  // down, in the full case.
  GPU3DLaunchMode mode = decide(true, guestOS, {}, guest, guardState);
  switch (mode.kind) {
    case GPU3DLaunchMode::Kind::off:
    case GPU3DLaunchMode::Kind::direct:
      return "Durum: Linux konuğu – 3D doğrudan açılır (virtio-gpu + Venus; 3D koruması yalnız Windows içindir).";
    case GPU3DLaunchMode::Kind::safe:
      switch (mode.reason) {
        case GPU3DSafeReason::noReport:
          return "Durum: 3D sürücüleri kurulu değil – önce misafir araçlarını kurun (araçlar CD'si: "
                 "kelto-setup.cmd). O zamana kadar 3D işaretli VM 3D'siz (güvenli kip) açılır; kurulumdan "
                 "sonraki yeniden başlatmada 3D kendiliğinden açılır.";
        case GPU3DSafeReason::drivers:
          return std::string("Durum: 3D sürücüleri kurulu değil") +
                 (report.stock() ? " (Windows'ta morvexpak ekran sürücüsü var)" : "") +
                 " – araçlar CD'sinden kelto-setup.cmd'yi yönetici olarak çalıştırın. O zamana kadar VM 3D'siz "
                 "(güvenli kip) açılır.";
        case GPU3DSafeReason::crashLoop: {
          // Any cause other than "dwm", including none at all, is described as repeated restarts.
          std::string cause = guardState && guardState->blockedCause == std::optional<std::string>("dwm")
                                  ? "Windows masaüstü (DWM) 3D ile art arda çöktü"
                                  : "Windows 3D ile açılırken art arda yeniden başladı";
          return "Durum: " + cause +
                 "; VM 3D'siz (güvenli kip) açılıyor. Misafir araçlarını yeniden kurun ya da bu kutuyu kapatıp "
                 "yeniden açarak 3D'yi tekrar deneyin.";
        }
      }
      return "";
    case GPU3DLaunchMode::Kind::full: {
      std::string text = "Durum: 3D sürücüleri kurulu (sorvanblob " + report.display().value_or("?") +
                         ", sorvan3d " + report.render().value_or("?") + ")";
      // A split record left by earlier drivers does not match the current signature and is not
      // mentioned.
      bool splitRecorded = guardState && guardState->splitOnlyGpu == report.signature();
      if (!gpu3D) return text + ".";
      if (mode.layout == GPU3DLayout::combined) return text + "; VM tam 3D ile açılır, masaüstü (DWM) GPU'da.";
      if (splitRecorded && guardState->splitCause == std::optional<std::string>("dwm"))
        return text + "; birleşik düzende masaüstü (DWM) GPU'da açılamadı, VM ayrık düzende açılır (masaüstü WARP'ta).";
      if (splitRecorded)
        return text + "; birleşik düzen art arda yeniden başladı, VM ayrık düzende açılır (masaüstü WARP'ta).";
      return text +
             "; VM tam 3D ile açılır (ayrık düzen, masaüstü WARP'ta – DWM'yi GPU'ya almak için araçlar CD'sinden "
             "kelto-setup.cmd'yi yeniden çalıştırın).";
    }
  }
  return "";
}

}  // namespace GPU3DGuard

namespace GPU3DBundle {

// Looks only at the stored guard state. A desktop failure still waiting in its file has no effect
// here until commitDesktopFailure has recorded it.
GPU3DLaunchMode launchMode(const VMBundle& bundle) {
  const VMConfig& c = bundle.config;
  return GPU3DGuard::decide(c.gpu3D, c.guestOS, c.extraEnv, GPU3DFiles::guestState(bundle),
                            GPU3DFiles::guardState(bundle));
}

GPU3DLaunchMode blockGPU3D(const VMBundle& bundle, GPU3DLayout layout, GPU3DStepCause cause, GPU3DGuard::Time now) {
  auto guest = GPU3DFiles::guestState(bundle);
  // The record is keyed by the driver signature, and without a report there is none to store.
  if (!guest) return GPU3DLaunchMode::safe(GPU3DSafeReason::crashLoop);
  auto step = GPU3DGuard::stepDown(GPU3DFiles::guardState(bundle), guest->report().signature(), layout, cause, now);
  GPU3DFiles::writeGuardState(bundle, step.state);
  return step.next;
}

// Previews the state commitDesktopFailure would store, using the same stepDown. If the guest
// report or a readable failure with a known layout is missing, the stored state comes back
// unchanged.
std::optional<GPU3DGuardState> effectiveGuardState(const VMBundle& bundle, GPU3DGuard::Time now) {
  auto state = GPU3DFiles::guardState(bundle);
  if (bundle.config.guestOS == VMGuestOS::linux) return state;
  auto guest = GPU3DFiles::guestState(bundle);
  auto failureBytes = GPU3DFiles::readFile(GPU3DFiles::desktopFailureURL(bundle));
  auto failure = failureBytes ? GPU3DDesktopFailure::decode(*failureBytes) : std::nullopt;
  if (!guest || !failure) return state;
  auto layout = parseGPU3DLayout(failure->layout);
  if (!layout) return state;
  return GPU3DGuard::stepDown(state, guest->report().signature(), *layout, GPU3DStepCause::desktop, now).state;
}

// The file is deleted before it is decoded, so one failure steps the VM down at most once. Were it
// left behind, reading it again could count the same failure twice. A malformed record or an
// unknown layout is dropped without a step.
std::optional<DesktopCommit> commitDesktopFailure(const VMBundle& bundle, GPU3DGuard::Time now) {
  std::string path = GPU3DFiles::desktopFailureURL(bundle);
  auto bytes = GPU3DFiles::readFile(path);
  if (!bytes) return std::nullopt;
  ::unlink(path.c_str());
  if (bundle.config.guestOS == VMGuestOS::linux) return std::nullopt;
  auto failure = GPU3DDesktopFailure::decode(*bytes);
  if (!failure) return std::nullopt;
  auto layout = parseGPU3DLayout(failure->layout);
  if (!layout) return std::nullopt;
  // Steps down from the layout named in the failure record, not from the mode the VM would get
  // now.
  return DesktopCommit{*failure, blockGPU3D(bundle, *layout, GPU3DStepCause::desktop, now)};
}

}  // namespace GPU3DBundle

}  // namespace kelto
