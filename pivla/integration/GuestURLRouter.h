#pragma once
// Routes URLs between the Mac and the URL schemes registered by applications in the guest: asks
// the agent for the guest's URL-protocol registry export, merges its schemes into the routing
// table all VMs share, offers a submenu to switch each scheme's routing to this VM on or off
// (making this VM's opener shim the Mac's default handler of a scheme switched on), and sends
// the URLs that arrive for this VM to the agent. Failures reach the user as short toasts.
//
// Main thread only; the table file is shared between processes through its lock file.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/integration/AgentLink.h"
#include "platform/ui/Menu.h"
#include "platform/workspace/Workspace.h"
#include "vmm/agent/URLSchemeMessages.h"

namespace pivla {

class GuestURLRouter : public ui::NSObject {
 public:
  // What the router needs of the applications menu, which owns it; the router holds it weakly and
  // does without it once it is gone (no toast, no resync, no opener).
  class Owner {
   public:
    virtual ~Owner() = default;
    // Shows a short toast.
    virtual void urlToast(const std::string& text, const std::string& symbol) = 0;
    // Rebuilds the VM's shims (the opener shim takes its URL types from the table), then calls
    // `completion`.
    virtual void resyncURLShims(std::function<void()> completion) = 0;
    // The path of the VM's opener shim.
    virtual std::string openerApp() = 0;
  };
  static constexpr double requestInterval = 60;
  static constexpr double openTimeout = 6;
  static constexpr size_t maxURLs = 8;

  // `agent`: the guest's agent (none: no agent).
  static std::shared_ptr<GuestURLRouter> make(std::string vm, std::string tableURL, std::weak_ptr<Owner> owner,
                                              integration::AgentLink agent,
                                              std::shared_ptr<workspace::Workspace> workspace);

  const std::string& vm() const { return vm_; }
  const std::string& tableURL() const { return tableURL_; }
  int64_t seq() const { return seq_; }
  const std::map<int64_t, std::string>& pendingOpens() const { return pendingOpens_; }  // for tests

  std::shared_ptr<ui::NSMenuItem> menuItem(bool guestReady);
  void requestSchemes(bool force);
  void handle(const davoz::URLSchemeMessage& message);
  void open(const std::vector<std::string>& urls);
  // The `toggle:` action for the scheme of the item; `wasOn` is the item's state.
  void setRoute(const std::string& scheme, bool wasOn);
  void makeDefaultHandler(const std::string& scheme);
  bool hasMacHandler(const std::string& scheme) const;

 private:
  GuestURLRouter(std::string vm, std::string tableURL, std::weak_ptr<Owner> owner, integration::AgentLink agent,
                 std::shared_ptr<workspace::Workspace> workspace);
  void openTimedOut(int64_t seq);
  void toast(const std::string& text, const std::string& symbol = "exclamationmark.triangle");

  std::string vm_;
  std::string tableURL_;
  std::weak_ptr<Owner> owner_;
  integration::AgentLink agent_;
  std::shared_ptr<workspace::Workspace> workspace_;
  int64_t seq_ = 0;
  std::optional<double> lastRequest_;
  std::map<int64_t, std::string> pendingOpens_;
};

}  // namespace pivla
