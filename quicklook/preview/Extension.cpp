// The extension's exported entry points: the provider factory under its principal-class name,
// and a C function that only says what this file is when run outside a host.
#include <unistd.h>

#include <cstring>

#include "quicklook/preview/ExePreviewProvider.h"

extern "C" __attribute__((visibility("default"))) quicklook::QLPreviewProvider* TavrinExePreviewProvider() {
  return new keltoql::ExePreviewProvider();
}

extern "C" __attribute__((visibility("default"))) int kelto_ql_preview_main() {
  static const char text[] = "Quick Look uzantısıdır (.appex içinde çalışır)\n";
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) return 64;
  return 64;
}
