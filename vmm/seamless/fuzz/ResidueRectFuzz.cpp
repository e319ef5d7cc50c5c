// The rectangle text form: a rectangle that reads must describe itself as text that reads back
// to the same rectangle; its geometry must not overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmm/seamless/CoherenceResidueMask.h"

using namespace davoz::CoherenceResidueMask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = Rect::parse(text);
  if (!r) return 0;
  auto again = Rect::parse(r->description());
  if (!again || !(*again == *r)) std::abort();
  Rect i = r->intersection(*r);
  (void)i.area();
  (void)r->offset(r->w, r->h);
  (void)r->contains(double(r->x), double(r->y));
  return 0;
}
