/*
 * Turns the shared-folder variables of an environment map back into settings: sharedProfile reads
 * the profile part, and shares puts that profile's shares first, appends the listed and home
 * folders, and validates the joined list.
 */
#include "core/library/ShareSettings.h"

#include "base/Environment.h"

namespace kelto {

davoz::SharedProfileConfig ShareSettings::sharedProfile(const std::map<std::string, std::string>& env,
                                                        const std::string& homeDir) {
  davoz::SharedProfileConfig c;
  const std::string* home = base::envFind(env, Key::profileHome);
  c.homeDir = (home && !home->empty()) ? davoz::expandTilde(*home) : homeDir;
  // An absent variable keeps the struct's default access; a present one is parsed even when empty.
  if (const std::string* mac = base::envFind(env, Key::macFiles)) c.macReadOnly = davoz::SharedProfileConfig::parseMacAccess(*mac);
  c.folders = davoz::SharedProfileFolders::parseList(base::envValue(env, Key::profile));
  c.fullHome = base::envIs(env, Key::profileFullHome, "1");
  return c;
}

std::vector<davoz::ShareSpec> ShareSettings::shares(const std::map<std::string, std::string>& env,
                                                    const std::string& homeDir) {
  std::vector<davoz::ShareSpec> all = sharedProfile(env, homeDir).shareSpecs();
  if (const std::string* text = base::envFind(env, Key::shares)) {
    auto listed = davoz::ShareSpec::parseList(*text);
    all.insert(all.end(), listed.begin(), listed.end());
  }
  if (base::envIs(env, Key::homeFolders, "1")) {
    // homeDir is used as given here: the profileHome override moves just the profile's folders.
    auto home = davoz::ShareSpec::homeFolders(homeDir);
    all.insert(all.end(), home.begin(), home.end());
  }
  return davoz::ShareSpec::validated(std::move(all));
}

}  // namespace kelto
