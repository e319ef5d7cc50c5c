#pragma once
// The vmnet interface calls of the network back end, over a Linux TAP device (or, for tests,
// an in-process network: VmnetTestControl.h).
//
// An interface is started with a description holding its operation mode; the completion
// handler runs on the given queue with the status and the interface's parameters. Received
// frames announce themselves through the packets-available event on the queue given when the
// callback is set; vmnet_read then takes up to the asked number of frames without waiting.
// vmnet_write sends frames. vmnet_stop_interface ends the traffic and releases the device; the
// handle may be dropped afterwards.
//
// TAP mode: the device is named by the environment variable VMNET_TAP (an existing persistent
// TAP device, or a pattern such as "vmnet%d"), "vmnet%d" when unset; it is created in the
// network namespace of the thread that calls vmnet_start_interface and brought up. Opening it
// needs CAP_NET_ADMIN; without it, or for an unknown mode, the start returns no handle and the
// handler is never called.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/SerialQueue.h"

typedef uint32_t vmnet_return_t;
inline constexpr vmnet_return_t VMNET_SUCCESS = 1000;
inline constexpr vmnet_return_t VMNET_FAILURE = 1001;

// Values of vmnet_operation_mode_key.
inline constexpr uint64_t VMNET_HOST_MODE = 1000;
inline constexpr uint64_t VMNET_SHARED_MODE = 1001;

typedef uint32_t interface_event_t;
inline constexpr interface_event_t VMNET_INTERFACE_PACKETS_AVAILABLE = 1u << 0;

// Keys of the description and of the parameters the start reports.
inline constexpr const char* vmnet_operation_mode_key = "vmnet_operation_mode";
inline constexpr const char* vmnet_start_address_key = "vmnet_start_address";
inline constexpr const char* vmnet_subnet_mask_key = "vmnet_subnet_mask";
inline constexpr const char* vmnet_mtu_key = "vmnet_mtu";
inline constexpr const char* vmnet_mac_address_key = "vmnet_mac_address";
// Key of the packets-available event: how many frames are about to be readable (an estimate).
inline constexpr const char* vmnet_estimated_packets_available_key = "vmnet_estimated_packets_available";

// A small dictionary of unsigned numbers and strings, in place of the platform's object type.
struct vmnet_dictionary {
  std::map<std::string, std::variant<uint64_t, std::string>> values;

  void setUInt64(const std::string& key, uint64_t value) { values[key] = value; }
  void setString(const std::string& key, std::string value) { values[key] = std::move(value); }
  // Nothing when the key is missing or holds the other type.
  std::optional<uint64_t> uint64(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  bool operator==(const vmnet_dictionary&) const = default;
};

// One frame: its size and the buffers holding it. For vmnet_read, the buffers are the space
// offered and vm_pkt_size becomes the received size (a longer frame is cut to the space).
struct vmpktdesc {
  size_t vm_pkt_size = 0;
  struct iovec* vm_pkt_iov = nullptr;
  uint32_t vm_pkt_iovcnt = 0;
  uint32_t vm_flags = 0;
};

struct vmnet_interface;
typedef std::shared_ptr<vmnet_interface> interface_ref;

using vmnet_queue = std::shared_ptr<base::SerialQueue>;
using vmnet_start_handler = std::function<void(vmnet_return_t status, std::optional<vmnet_dictionary> params)>;
using vmnet_event_callback = std::function<void(interface_event_t event, const vmnet_dictionary& info)>;
using vmnet_stop_handler = std::function<void(vmnet_return_t status)>;

interface_ref vmnet_start_interface(const vmnet_dictionary& description, vmnet_queue queue,
                                    vmnet_start_handler handler);
// An empty callback removes the registration.
vmnet_return_t vmnet_interface_set_event_callback(const interface_ref& iface, interface_event_t events,
                                                  vmnet_queue queue, vmnet_event_callback callback);
// On entry *pktcnt is the number of descriptors; on return the number of frames read (0 when
// none was waiting) or written.
vmnet_return_t vmnet_read(const interface_ref& iface, vmpktdesc* packets, int* pktcnt);
vmnet_return_t vmnet_write(const interface_ref& iface, vmpktdesc* packets, int* pktcnt);
vmnet_return_t vmnet_stop_interface(const interface_ref& iface, vmnet_queue queue, vmnet_stop_handler handler);
