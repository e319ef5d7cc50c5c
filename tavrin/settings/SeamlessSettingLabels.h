#pragma once
// The titles of the seamless-mode page's two choices: the cursor style and where guest
// integrations apply. A case without a title shows its raw value.
#include <string>

#include "core/library/CoherenceSettings.h"

namespace tavrin {

std::string cursorStyleLabel(kelto::CoherenceSettings::CursorStyle style);
std::string integrationScopeLabel(kelto::CoherenceSettings::GuestIntegrationScope scope);

}  // namespace tavrin
