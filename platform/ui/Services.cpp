// NSApplication's part in the Services (Services.h).
#include "platform/ui/Services.h"

#include "base/Log.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Pasteboard.h"
#include "platform/workspace/Bundle.h"
#include "platform/workspace/ServiceEntry.h"

namespace ui {

// The provider is held weakly: the caller must keep it alive, or later requests find none and are
// dropped.
void NSApplication::setServicesProvider(const std::shared_ptr<NSServicesProvider>& provider) {
  servicesProvider_ = provider;
}

std::shared_ptr<NSServicesProvider> NSApplication::servicesProvider() const { return servicesProvider_.lock(); }

// Returns the arguments after the program name. When the first is the service marker, followed by
// "open", "u1" and "u2", the request keeps message "open" with URLs u1 and u2, and the caller gets
// an empty list.
std::vector<std::string> NSApplication::takeLaunchArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (args.empty() || args[0] != workspace::serviceMessageArgument) return args;
  // Everything after the message is the request's pasteboard: nothing of it is a document.
  if (args.size() < 2 || args[1].empty())
    base::logWarning(base::LogTag::none, "services: a request without a message is dropped");
  else
    serviceRequest_ = ServiceRequest{args[1], {args.begin() + 2, args.end()}};
  return {};
}

void NSApplication::deliverServiceRequest() {
  if (!serviceRequest_) return;
  auto request = std::move(*serviceRequest_);
  // Cleared before queueing, so a second call does not deliver the same request again.
  serviceRequest_.reset();
  runloop::DispatchQueue::main()->async([this, request] {
    // Looked up when the block runs, so a provider set after the request was queued still gets it.
    auto provider = servicesProvider();
    if (!provider) {
      base::logWarning(base::LogTag::none, "services: " + request.message + " dropped: no services provider");
      return;
    }
    // The message came from the command line, so only one the bundle declares reaches the
    // provider.
    if (!workspace::ServiceEntry::find(workspace::Bundle::main().infoDictionary(), request.message)) {
      base::logWarning(base::LogTag::none,
                       "services: " + request.message + " dropped: the bundle does not provide it");
      return;
    }
    auto pasteboard = NSPasteboard::withUniqueName();
    pasteboard->writeURLs(request.urls);
    provider->performService(request.message, *pasteboard);
  });
}

}  // namespace ui
