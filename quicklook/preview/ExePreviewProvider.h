#pragma once
// The preview of a Windows program or installer: one self-contained HTML page (icon, title,
// details table) with the icon attached as a PNG image.
#include <memory>
#include <string>
#include <variant>

#include "base/SerialQueue.h"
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

  // Runs the work on the provider's own queue, which completes it exactly once. Destroying the
  // provider finishes the previews already asked for and joins the queue's thread.
  void providePreview(const quicklook::QLFilePreviewRequest& request, Completion handler) override;

  // What the task does for one file.
  static std::variant<std::shared_ptr<quicklook::QLPreviewReply>, Failure> makeReply(const std::string& path);

 private:
  base::SerialQueue work_{"kelto.exepreview"};
};

}  // namespace keltoql
