/*
 * Keeps one file-system source on the folder or its nearest existing ancestor. make calls arm to
 * choose the target; events then reach fired, which reports the change or arms again.
 */
#include "tavrin/FolderWatch.h"

#include <sys/stat.h>

namespace tavrin {

namespace {

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::shared_ptr<FolderWatch> FolderWatch::make(std::string folder, std::shared_ptr<runloop::DispatchQueue> queue,
                                               std::function<void()> handler) {
  std::shared_ptr<FolderWatch> watch(new FolderWatch(std::move(folder), std::move(queue), std::move(handler)));
  // arm needs weak_from_this, which works once a shared_ptr owns the object, so it cannot run in
  // the constructor.
  watch->arm();
  return watch;
}

FolderWatch::FolderWatch(std::string folder, std::shared_ptr<runloop::DispatchQueue> queue, std::function<void()> handler)
    : folder_(std::move(folder)), queue_(std::move(queue)), handler_(std::move(handler)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

FolderWatch::~FolderWatch() {
  if (source_) source_->cancel();
}

void FolderWatch::arm() {
  if (source_) source_->cancel();
  source_.reset();
  std::string target = folder_;
  watchingFolder_ = true;
  // For "/a/b/c" with just "/a" present, two steps up end at "/a" and watchingFolder_ is false.
  while (!target.empty() && !isFolder(target)) {
    if (target == "/") return;
    target = parentOf(target);
    watchingFolder_ = false;
  }
  if (target.empty()) return;
  source_ = runloop::DispatchSource::makeFileSystemObjectSource(target, queue_);
  if (!source_) {
    watchingFolder_ = false;
    return;
  }
  std::weak_ptr<FolderWatch> weak = weak_from_this();
  source_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->fired();
  });
  source_->resume();
}

void FolderWatch::fired() {
  if (watchingFolder_ && isFolder(folder_)) {
    if (handler_) handler_();
    return;
  }
  // A parent changed: one of the missing folders may be there now (or the folder went away).
  const bool was = watchingFolder_;
  arm();
  // Runs the handler when the folder has appeared or was being watched until now. A change that
  // merely moves the watch between ancestors stays silent.
  if ((watchingFolder_ || was) && handler_) handler_();
}

}  // namespace tavrin
