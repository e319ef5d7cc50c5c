// Posts one distributed notification on the bus at argv[1]: name argv[2], object argv[3] ("-"
// for none), then key=type:value entries (type s, i, d or b). Prints "posted" once the post is
// handed to the bus and stays connected until its standard input closes, so receivers can ask
// the bus who sent it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/SessionBusBackend.h"

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  notify::UserInfo info;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('='), colon = arg.find(':', eq);
    if (eq == std::string::npos || colon != eq + 2) return 64;
    std::string key = arg.substr(0, eq), value = arg.substr(colon + 1);
    switch (arg[eq + 1]) {
      case 's': info[key] = value; break;
      case 'i': info[key] = int64_t(std::stoll(value)); break;
      case 'd': info[key] = std::stod(value); break;
      case 'b': info[key] = value == "1"; break;
      default: return 64;
    }
  }
  auto backend = notify::SessionBusBackend::connect(std::string(argv[1]));
  if (!backend) return 1;
  notify::DistributedNotificationCenter center(backend);
  std::optional<std::string> object;
  if (std::string(argv[3]) != "-") object = argv[3];
  center.post(argv[2], object, info);
  std::printf("posted\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
