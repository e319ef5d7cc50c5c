#pragma once
// What the runner's own policies take from its environment: suspend and resume, the battery
// saver, and whether the boot splash is shown.
#include "base/Environment.h"
#include "vmm/runner/BatterySaver.h"
#include "vmm/runner/BootSplash.h"
#include "vmm/runner/SuspendSettings.h"

namespace pivla::settings {

// The bundle, the disk, the display and the resume switches; the texts that go into an image's
// identity stay as given.
davoz::SuspendSettings readSuspendSettings(const base::Environment& env);

// HV_BATTERY_SAVER, HV_BATTERY_DUTY, HV_BATTERY_FPS and HV_BATTERY_THRESHOLD; the policy clamps.
davoz::BatterySaverPolicy readBatterySaverPolicy(const base::Environment& env);

// HV_SPLASH "1" or "0" decides; else HV_BOOT_SPLASH "0" turns it off; else a start from an
// installer (HV_ISO and HV_DISK both set and not empty) names the disk to look at.
davoz::BootSplashPolicy::Setting readBootSplashSetting(const base::Environment& env);

}  // namespace pivla::settings
