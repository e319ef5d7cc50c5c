// Reads and changes an application registry from a process of its own, for the tests that
// check one process sees another's changes.
//   registry-tool FOLDER register PATH         prints the status
//   registry-tool FOLDER set-default UTI ID    prints the status
//   registry-tool FOLDER default UTI           prints the handler's identifier, or "-"
#include <cstdio>
#include <string>

#include "platform/workspace/ApplicationRegistry.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  workspace::ApplicationRegistry registry(argv[1]);
  std::string command = argv[2];
  if (command == "register") {
    std::printf("%d\n", registry.registerURL(argv[3], true));
  } else if (command == "set-default" && argc == 5) {
    std::printf("%d\n", registry.setDefaultHandlerForContentType(argv[3], argv[4]));
  } else if (command == "default") {
    std::printf("%s\n", registry.defaultHandlerForContentType(argv[3]).value_or("-").c_str());
  } else {
    return 2;
  }
  return 0;
}
