// The bridge's display duties: asking the guest for a resolution (and again at every hello and
// logon), and turning "monitors" reports into the pointer layout.
#include "pivla/agent/AgentWindow.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/PointerLayoutGlue.h"

namespace pivla {

namespace {

constexpr int64_t kMinWidth = 320, kMinHeight = 200, kMaxEdge = 16384;

std::string rectText(int64_t x, int64_t y, int64_t w, int64_t h) {
  return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

bool GuestAgentBridge::requestDisplay(int64_t width, int64_t height, std::optional<int64_t> dpi) {
  if (width < kMinWidth || width > kMaxEdge || height < kMinHeight || height > kMaxEdge) return false;
  {
    std::lock_guard lock(infoLock_);
    lastRequested_ = Size(int(width), int(height));
    lastDpi_ = dpi;
  }
  if (!session_->isReady()) return false;
  return session_->send(davoz::AgentMessage{davoz::AgentMessage::Display{width, height, dpi}});
}

void GuestAgentBridge::sendLogonResolution(const std::string& reason) {
  mainAsync([reason](GuestAgentBridge& self) {
    const AgentWindow* host = self.hosts().window;
    if (host && host->resumeHoldActive()) {
      base::logInfo(base::LogTag::agent, "oturum çözünürlüğü gönderilmedi (" + reason +
                                         "): devamdan sonra konuk çözünürlüğü korunuyor");
      return;
    }
    std::optional<Size> last;
    std::optional<int64_t> lastDpi;
    {
      std::lock_guard lock(self.infoLock_);
      last = self.lastRequested_;
      lastDpi = self.lastDpi_;
    }
    const std::optional<Size> window = host ? host->desiredMode() : std::nullopt;
    const auto mode = davoz::LogonResolution::pick(last, self.options_.settings.resolution, window);
    if (!mode) return;
    std::optional<int64_t> dpi;
    if (last) {
      dpi = lastDpi;
    } else if (window && mode->width == window->width && mode->height == window->height && host) {
      dpi = host->desiredDpi();
    }
    bool sent = false;
    if (self.session_->isReady())
      sent = self.session_->send(davoz::AgentMessage{davoz::AgentMessage::Display{mode->width, mode->height, dpi}});
    base::logInfo(base::LogTag::agent, "oturum çözünürlüğü " + std::to_string(mode->width) + "x" + std::to_string(mode->height) +
                                       " dpi=" + (dpi ? std::to_string(*dpi) : "-") + " (" + reason + ") gönderildi=" +
                                       (sent ? "true" : "false"));
  });
}

void GuestAgentBridge::handleMonitors(const davoz::AgentMessage::Monitors& m) {
  std::optional<PointerLayoutGlue::Verdict> verdict;
  if (m.primary) {
    verdict = PointerLayoutGlue::set(*options_.pointerLayout,
                                     {m.primary->x, m.primary->y, m.primary->width, m.primary->height},
                                     {m.monitor.x, m.monitor.y, m.monitor.width, m.monitor.height});
  } else {
    PointerLayoutGlue::clear(*options_.pointerLayout);
  }
  const davoz::AgentMessage message{m};
  if (lastMonitors_ == message) return;
  lastMonitors_ = message;
  std::string line = "monitörler: " + std::to_string(m.count) + " etkin (" + (m.adapter ? guestText(*m.adapter) : std::string("?")) +
                     "), masaüstü " + rectText(m.desktop.x, m.desktop.y, m.desktop.width, m.desktop.height) +
                     ", gösterilen " + rectText(m.monitor.x, m.monitor.y, m.monitor.width, m.monitor.height);
  if (m.primary) {
    line += ", birincil " + rectText(m.primary->x, m.primary->y, m.primary->width, m.primary->height);
    switch (*verdict) {
      case PointerLayoutGlue::Verdict::mapped: line += " → işaretçi eşleniyor"; break;
      case PointerLayoutGlue::Verdict::unmapped: line += " (HV_POINTER_MAP=0: eşleme kapalı)"; break;
      case PointerLayoutGlue::Verdict::unreachable:
        line += " — UYARI: gösterilen monitör birincil değil, mutlak işaretçi ona ulaşamaz (ajan VDisplay'i birincil yapmalı)";
        break;
      case PointerLayoutGlue::Verdict::primary: break;
    }
  }
  base::logInfo(base::LogTag::agent, line);
}

}  // namespace pivla
