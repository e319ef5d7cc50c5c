/*
 * Stores one options value for the whole process; its bits are not checked.
 */
#include "platform/ui/Presentation.h"

namespace ui {

namespace {
uint64_t options = NSApplicationPresentation::defaultOptions;
}  // namespace

uint64_t presentationOptions() { return options; }
void setPresentationOptions(uint64_t o) { options = o; }

}  // namespace ui
