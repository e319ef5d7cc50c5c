#pragma once
// Services: the object that performs the Services this program's bundle declares ("NSServices"
// of its Info.plist), set with NSApplication::setServicesProvider.
//
// A request arrives with the launch (workspace::Workspace::performService starts the program
// with it in its first launch arguments, platform/workspace/ServiceEntry.h);
// NSApplication::takeLaunchArguments takes it off, and once launching has ended the message goes
// to the provider on the main thread with a private pasteboard that holds the request's URLs.
// No provider, or a message the main bundle does not declare: the message is dropped with a log
// line.
//
// Main thread only.
#include <string>

namespace ui {

class NSPasteboard;

class NSServicesProvider {
 public:
  virtual ~NSServicesProvider() = default;
  // `message` is the entry's "NSMessage": the provider's `<message>:userData:error:`.
  virtual void performService(const std::string& message, NSPasteboard& pasteboard) = 0;
};

}  // namespace ui
