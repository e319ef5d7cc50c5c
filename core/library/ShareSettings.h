#pragma once
// The shared-folder variables, written by the control centre's runner environment and read by the
// runner and by the control centre itself: the names live here once, the rules of their texts
// beside the share types (vmm/sharedfs/ShareSpec.h).
#include <map>
#include <string>
#include <vector>

#include "vmm/sharedfs/ShareSpec.h"

namespace kelto {

struct ShareSettings {
  struct Key {
    static constexpr const char* shares = "HV_SHARES";                        // the share list (JSON)
    static constexpr const char* homeFolders = "HV_SHARE_HOME";               // "1": Desktop, Documents, Downloads
    static constexpr const char* profile = "HV_SHARE_PROFILE";                // the profile folders, comma-separated
    static constexpr const char* profileFullHome = "HV_SHARE_PROFILE_FULLHOME";  // "1": the whole home as "Home"
    static constexpr const char* profileHome = "HV_SHARE_PROFILE_HOME";       // the profile's home instead of the user's
    static constexpr const char* macFiles = "HV_SHARE_MAC";                   // "ro", "rw": the whole disk as "Mac"
  };

  // The shared profile: its folders, the whole home (exactly "1"), its home folder (the given
  // one, "~" expanded, when not empty; else `homeDir`) and the Mac files.
  static davoz::SharedProfileConfig sharedProfile(const std::map<std::string, std::string>& env,
                                                  const std::string& homeDir);
  // The shares the shared-folder device serves: the profile's, then the list's, then the home
  // folders (exactly "1"), validated in that order.
  static std::vector<davoz::ShareSpec> shares(const std::map<std::string, std::string>& env,
                                              const std::string& homeDir);
};

}  // namespace kelto
