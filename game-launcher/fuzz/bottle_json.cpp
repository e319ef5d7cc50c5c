// bottle.json is a file anyone can edit: decoding must only ever succeed or throw the decoding
// error, and a decoded record must encode and decode to itself (up to sub-second time).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game-launcher/BottleConfig.h"
#include "game-launcher/GameLauncherError.h"
#include "game-launcher/GamePaths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  gamelauncher::BottleConfig c;
  try {
    c = gamelauncher::BottleConfig::decode(text);
  } catch (const gamelauncher::BottleDecodingError&) {
    return 0;
  }
  // What we write we must read back: this throws (and the harness fails) if not.
  gamelauncher::BottleConfig again = gamelauncher::BottleConfig::decode(c.encode());
  if (!(again == c)) std::abort();
  (void)gamelauncher::GamePaths::isValidBottleName(c.name);
  try {
    c.apply(c.name, c.runtime);
  } catch (const gamelauncher::GameLauncherError&) {
  }
  return 0;
}
