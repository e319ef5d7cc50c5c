// The extension's exported entry points: the provider factory under its principal-class name,
// and a C function that only says what this file is when run outside a host.
#include <unistd.h>

#include <cstring>

#include "quicklook/thumbnail/ExeThumbnailProvider.h"

extern "C" __attribute__((visibility("default"))) quicklook::QLThumbnailProvider* TavrinExeThumbnailProvider() {
  return new keltoql::ExeThumbnailProvider();
}

extern "C" __attribute__((visibility("default"))) int kelto_ql_thumbnail_main() {
  static const char text[] = "Quick Look uzantısıdır (.appex içinde çalışır)\n";
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) return 64;
  return 64;
}
