#pragma once
// Where the build puts the assembled guest programs the tests run.
#include <string>

namespace hvguest {

inline const std::string kGuests = std::string(KELTO_BINARY_DIR) + "/guest";

}  // namespace hvguest
