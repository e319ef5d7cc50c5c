#pragma once
// What the board is made of as the runner reads it from its environment: the disks, the
// displays, the network, the input devices and each device folder's typed settings. The board
// is built from the BoardSpec alone.
#include <optional>
#include <string>

#include "base/Environment.h"
#include "vmm/assembly/BoardSpec.h"
#include "vmm/assembly/UEFIDisplayMode.h"
#include "vmm/audio/AudioSettings.h"
#include "vmm/display/vdisplay/VDisplaySettings.h"
#include "vmm/display/vdisplay/VDisplayStatsSettings.h"
#include "vmm/display/virtiogpu/VirtioGPUSettings.h"
#include "vmm/gpu3d/GPU3DSettings.h"
#include "vmm/storage/StorageSettings.h"
#include "vmm/virtio/VirtioFSSettings.h"

namespace pivla::settings {

// Unusable numbers fall back to their defaults (the runner has already noted them). The shared
// profile's folders are the user's home folder's.
davoz::BoardSpec readBoardSpec(const base::Environment& env);

// HV_GPU (ramfb when absent or unknown), HV_GPU_SIZE, HV_GPU_CLASS and HV_GPU_REQUIRE_EDID.
davoz::UEFIDisplaySettings readUEFIDisplaySettings(const base::Environment& env);
// The virtio-gpu functions' switches, with their 3D layer's.
davoz::VirtioGPUSettings readVirtioGPUSettings(const base::Environment& env);
// HV_GPU3D and its relatives.
davoz::GPU3DSettings readGPU3DSettings(const base::Environment& env);
davoz::VDisplaySettings readVDisplaySettings(const base::Environment& env);
// HV_VDISPLAY_STATS, HV_VDISPLAY_FRAMES and HV_VDISPLAY_STATS_SEC.
davoz::VDisplayStatsSettings readVDisplayStatsSettings(const base::Environment& env);
// HV_DISK_WARMUP, HV_NVME_ASYNC and HV_NVME_QUEUES.
davoz::StorageSettings readStorageSettings(const base::Environment& env);
// HV_AUDIO, HV_AUDIO_IDLE_STOP, HV_AUDIO_STATS, HV_AUDIO_TEST_START_DELAY_MS and HV_TRACE_AUDIO.
davoz::AudioSettings readAudioSettings(const base::Environment& env);
// HV_VIRTIOFS, HV_TRACE_FS and, for a device that is on, the shares under `homeDir`.
davoz::VirtioFSSettings readVirtioFSSettings(const base::Environment& env, const std::string& homeDir);

}  // namespace pivla::settings
