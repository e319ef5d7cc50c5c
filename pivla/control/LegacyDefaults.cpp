/*
 * Moves the former domain's settings across by choosing a target domain, checking that old
 * settings exist, and handing both to the shared migration.
 */
#include "pivla/control/LegacyDefaults.h"

#include "platform/workspace/Bundle.h"
#include "vmm/runner/identity/ProductIdentity.h"

namespace pivla {

std::optional<int> migrateLegacyDefaults(const std::optional<std::string>& bundleID, UserDefaults& target) {
  if (!bundleID || bundleID->empty() || *bundleID == legacyRunnerDomain) return std::nullopt;
  auto legacy = target.persistentDomainForName(legacyRunnerDomain);
  if (!legacy) return std::nullopt;
  return davoz::LegacyDefaultsMigration::run(target, *bundleID, legacy);
}

void migrateLegacyDefaults() {
  const auto id = workspace::Bundle::main().bundleIdentifier();
  if (!id || *id == legacyRunnerDomain) return;
  // Named before standard() is fetched, so that the migration's target stands for the current
  // identity.
  UserDefaults::setStandardDomainName(*id);
  migrateLegacyDefaults(id, *UserDefaults::standard());
}

}  // namespace pivla
