#pragma once
// The preview of a Windows program or installer: one self-contained HTML page (icon, title,
// details table) with the icon attached as a PNG image.
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "platform/quicklook/QuickLook.h"

namespace keltoql {

class ExePreviewProvider : public quicklook::QLPreviewProvider {
 public:
  enum class Failure { unreadable };
  static quicklook::QLError toError(Failure failure);

  static constexpr int64_t kIconPixels = 192;
  static constexpr const char* kIconReference = "cid:icon.png";
  static constexpr const char* kAttachmentName = "icon.png";
  static constexpr CGSize kContentSize{560, 420};

  ExePreviewProvider() = default;
  // Finishes the previews already asked for: their tasks run this module's code, which the host
  // may unload once the provider is gone.
  ~ExePreviewProvider() override;
  ExePreviewProvider(const ExePreviewProvider&) = delete;
  ExePreviewProvider& operator=(const ExePreviewProvider&) = delete;

  // Runs each request in a task of its own, which completes it exactly once; requests share
  // nothing, so a slow file does not hold up the previews asked for after it.
  void providePreview(const quicklook::QLFilePreviewRequest& request, Completion handler) override;

  // What the task does for one file.
  static std::variant<std::shared_ptr<quicklook::QLPreviewReply>, Failure> makeReply(const std::string& path);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  // Joins the tasks that have ended; called with lock_ held.
  void reapLocked();

  std::mutex lock_;
  std::list<Task> tasks_;
};

}  // namespace keltoql
