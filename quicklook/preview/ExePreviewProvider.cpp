#include "quicklook/preview/ExePreviewProvider.h"

#include "exe-inspect/ExePreviewHTML.h"
#include "exe-inspect/ExeSummary.h"

namespace keltoql {

quicklook::QLError ExePreviewProvider::toError(Failure failure) {
  return {"ExePreviewProvider.Failure", static_cast<int64_t>(failure)};
}

std::variant<std::shared_ptr<quicklook::QLPreviewReply>, ExePreviewProvider::Failure> ExePreviewProvider::makeReply(
    const std::string& path) {
  auto summary = exeinspect::ExeSummaryReader::summaryOfFile(path);
  if (!summary) return Failure::unreadable;
  std::optional<exeinspect::ExeIconImage> icon = summary->bestIcon(kIconPixels);
  std::string page = exeinspect::ExePreviewHTML::render(
      *summary, icon ? std::optional<std::string>(kIconReference) : std::nullopt);
  auto reply = std::make_shared<quicklook::QLPreviewReply>(
      quicklook::kUTTypeHTML, kContentSize, [page = std::move(page), icon](quicklook::QLPreviewReply& r) {
        if (icon) r.attachments = {{kAttachmentName, {icon->png, quicklook::kUTTypePNG}}};
        return std::vector<uint8_t>(page.begin(), page.end());
      });
  reply->title = summary->title();
  reply->stringEncoding = quicklook::StringEncoding::utf8;
  return reply;
}

void ExePreviewProvider::providePreview(const quicklook::QLFilePreviewRequest& request, Completion handler) {
  work_.async([path = request.fileURL, handler = std::move(handler)] {
    auto outcome = makeReply(path);
    if (auto* reply = std::get_if<std::shared_ptr<quicklook::QLPreviewReply>>(&outcome))
      handler(*reply, std::nullopt);
    else
      handler(nullptr, toError(std::get<Failure>(outcome)));
  });
}

}  // namespace keltoql
