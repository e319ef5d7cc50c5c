// The JSON files other processes leave in shared folders: program-run requests, running-VM
// records, shim launch requests and manifests, the URL routing table and the keyboard-install
// record. A decoded value must encode and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmm/integration/AppShim.h"
#include "vmm/integration/ExeRunRequest.h"
#include "vmm/integration/ExeVMRecord.h"
#include "vmm/integration/ToolsKeyboardInstall.h"
#include "vmm/integration/ToolsProbe.h"

using namespace davoz;

template <class T>
void roundTrip(const std::optional<T>& v) {
  if (!v) return;
  auto again = T::decode(v->toJSON().dump());
  if (!again || !(*again == *v)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  roundTrip(ExeRunRequest::decode(text));
  roundTrip(ExeVMRecord::decode(text));
  roundTrip(AppShim::Request::decode(text));
  roundTrip(AppShim::Manifest::decode(text));
  if (auto r = AppShim::Request::decode(text)) (void)AppShim::check(*r, "Win", 1e9, 1e9, {});
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    try {
      auto t = URLSchemeRoutingTable::fromJSON(j);
      if (!(URLSchemeRoutingTable::fromJSON(t.toJSON()) == t)) std::abort();
    } catch (const std::runtime_error&) {
    }
    (void)ToolsKeyboardInstallRecord::fromJSON(j);
  }
  // The same bytes as guest output of the tools probe.
  auto probe = ToolsProbe::parse(text);
  if (probe.cdDrive && !ToolsUpdatePolicy::installCommand(*probe.cdDrive, true)) std::abort();
  return 0;
}
