#pragma once
// What a board is made of, which the runner reads once from its settings: the disks, the display
// and window devices, the network, the input devices, the agent port, and the device folders' own
// typed settings. The UEFI and the Linux board are both built from
// one of these and from nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vmm/assembly/UEFIDisplayMode.h"
#include "vmm/audio/AudioSettings.h"
#include "vmm/display/policies/UEFIVarStoreResolution.h"
#include "vmm/display/vdisplay/VDisplaySettings.h"
#include "vmm/display/virtiogpu/VirtioGPUSettings.h"
#include "vmm/storage/StorageSettings.h"
#include "vmm/virtio/VirtioFSSettings.h"

namespace davoz {

struct BoardSpec {
  struct Disk {
    std::string path;          // HV_DISK
    bool readOnly = false;     // HV_DISK_RO "1": opened for reading only, on either board
    int64_t sizeGB = 64;       // HV_DISK_GB: the size of an image the UEFI board creates
    bool operator==(const Disk&) const = default;
  };
  struct Network {
    std::optional<int> fd;                 // HV_NET_FD, a whole decimal 32-bit number
    std::optional<std::string> vmnet;      // HV_VMNET as given: each board resolves it its way
    std::optional<std::vector<uint8_t>> mac;  // HV_NET_MAC when it is an address
    bool operator==(const Network&) const = default;
  };
  struct Display {
    bool window = false;            // HV_WINDOW "1": the window's GPU, keyboard and tablet are made
    bool linuxGPU = false;          // HV_GPU "1": the Linux board's GPU and input devices without a window
    bool windowGPUOnBoard = false;  // HV_DISPLAY "virtio": the UEFI guest sees the window's GPU, not the framebuffer
    bool operator==(const Display&) const = default;
  };
  // What the UEFI board tells its firmware.
  struct Firmware {
    bool acpi = true;         // HV_ACPI not "0": ACPI tables through fw_cfg
    bool powerButton = true;  // HV_PWRBTN not "0": the ACPI power button (with the tables)
    bool edidACPI = false;    // HV_EDID_ACPI "1": the slot-6 GPU's EDID in the tables
    // HV_RESOLUTION when it is a usable "<width>x<height>": written into the variable store.
    std::optional<UEFIVarStore::Resolution> resolution;
    std::optional<uint16_t> bootMenuWait;  // HV_BOOT_MENU_WAIT when it is a usable wait
    bool operator==(const Firmware&) const = default;
  };
  // Which controllers carry the installation ISO (HV_ISO_BUS "nvme" or "ahci"; else both).
  enum class ISOBus { both, nvme, ahci };
  struct Input {
    bool usb = true;              // HV_USB not "0": the xHCI controller with keyboard and tablet
    bool usbGameDevices = false;  // HV_GAME_USB: the controller's extra game devices
    bool operator==(const Input&) const = default;
  };

  std::optional<Disk> disk;         // present and not empty
  std::optional<std::string> iso;   // HV_ISO, present and not empty
  std::optional<std::string> iso2;  // HV_ISO2, present and not empty
  ISOBus isoBus = ISOBus::both;
  Firmware firmware;
  Network network;
  Display display;
  Input input;
  UEFIDisplaySettings uefiDisplay;  // the UEFI board's display devices
  VirtioGPUSettings gpu;            // the UEFI board's virtio-gpu functions (and their 3D layer)
  VDisplaySettings vdisplay;        // the UEFI board's paravirtual display
  StorageSettings storage;
  AudioSettings audio;
  VirtioFSSettings sharedFolders;
  bool agentPort = true;  // HV_AGENT not "0"

  bool operator==(const BoardSpec&) const = default;
};

}  // namespace davoz
