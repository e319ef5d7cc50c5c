/*
 * Builds an HTML preview of a program file and answers each request on a thread of its own where
 * one can be started. providePreview joins ended tasks, then records the new one in tasks_; the
 * tasks and the provider share that list under lock_. The destructor waits for the remaining
 * tasks, because they write back into the provider.
 */
#include "quicklook/preview/ExePreviewProvider.h"

#include <system_error>

#include "base/Thread.h"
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

ExePreviewProvider::~ExePreviewProvider() {
  std::list<Task> tasks;
  {
    std::lock_guard guard(lock_);
    // Swapped out so the joins below run without lock_, which an ending task needs; the nodes keep
    // their addresses.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

void ExePreviewProvider::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // done is set as a task's last step under lock_, so this join hardly waits.
    if (it->thread.joinable()) it->thread.join();
    it = tasks_.erase(it);
  }
}

void ExePreviewProvider::providePreview(const quicklook::QLFilePreviewRequest& request, Completion handler) {
  auto work = [path = request.fileURL, handler = std::move(handler)] {
    auto outcome = makeReply(path);
    if (auto* reply = std::get_if<std::shared_ptr<quicklook::QLPreviewReply>>(&outcome))
      handler(*reply, std::nullopt);
    else
      handler(nullptr, toError(std::get<Failure>(outcome)));
  };
  std::unique_lock guard(lock_);
  reapLocked();
  Task& task = tasks_.emplace_back();
  // List nodes stay in place, so the task marks itself ended through this pointer.
  Task* self = &task;
  try {
    // lock_ is still held, so the task cannot be marked done before its thread is stored. work is
    // copied because the fallback needs it.
    task.thread = base::startThread("kelto.exepreview", base::QoS::defaultQoS, [this, self, work] {
      work();
      std::lock_guard ended(lock_);
      self->done = true;
    });
  } catch (const std::system_error&) {
    // No thread to be had: the request is still answered, on the caller's thread.
    tasks_.pop_back();
    // The completion may ask for another preview, which would lock again.
    guard.unlock();
    work();
  }
}

}  // namespace keltoql
