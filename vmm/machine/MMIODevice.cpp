/*
 * Names a device by its dynamic type, so subclasses need no override.
 */
#include "vmm/machine/MMIODevice.h"

#include <typeinfo>

#include "vmm/machine/ExitStats.h"

namespace davoz {

std::string MMIODevice::typeName() const { return ExitStats::typeName(typeid(*this)); }

}  // namespace davoz
