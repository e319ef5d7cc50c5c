#include "core/runner-control/ExeIconWatcher.h"

#include <system_error>

#include "base/PathRules.h"
#include "platform/proc/Process.h"
#include "platform/runloop/DispatchSource.h"

namespace kelto {

std::shared_ptr<ExeIconWatcher> ExeIconWatcher::make(std::string helper, std::vector<std::string> folders) {
  return std::shared_ptr<ExeIconWatcher>(new ExeIconWatcher(std::move(helper), std::move(folders)));
}

ExeIconWatcher::ExeIconWatcher(std::string helper, std::vector<std::string> folders)
    : helper_(std::move(helper)),
      folders_(std::move(folders)),
      queue_(runloop::DispatchQueue::makeSerial("kelto.exeicon", base::QoS::utility)) {}

std::vector<std::string> ExeIconWatcher::defaultFolders(const std::string& home) {
  return {base::paths::append(home, "Desktop"), base::paths::append(home, "Downloads")};
}

bool ExeIconWatcher::makeDefaultHandler(const std::string& helper) {
  proc::Spec spec;
  spec.executable = helper;
  spec.arguments = {"--set-default", "--quiet"};
  spec.input = proc::Stream::inherit();
  spec.output = proc::Stream::nullDevice();
  try {
    return proc::runAndWait(spec).termination.succeeded();
  } catch (const std::system_error&) {
    return false;
  }
}

std::vector<std::string> ExeIconWatcher::arguments(const char* verb) const {
  std::vector<std::string> args{verb, "--quiet"};
  args.insert(args.end(), folders_.begin(), folders_.end());
  return args;
}

void ExeIconWatcher::start() {
  if (started_.load()) return;
  uint64_t generation = ++generation_;
  std::weak_ptr<ExeIconWatcher> weak = weak_from_this();
  std::vector<std::shared_ptr<runloop::DispatchSource>> sources;
  for (const auto& folder : folders_) {
    using Event = runloop::DispatchSource::FileSystemEvent;
    auto source =
        runloop::DispatchSource::makeFileSystemObjectSource(folder, queue_, Event::write | Event::rename | Event::link);
    if (!source) continue;  // missing or unreadable: left out without a word
    source->setEventHandler([weak] {
      if (auto self = weak.lock()) self->scheduleRun(self->generation_.load());
    });
    source->resume();
    sources.push_back(source);
  }
  started_ = !sources.empty();
  queue_->async([weak, sources] {
    if (auto self = weak.lock()) {
      self->sources_ = sources;
    } else {
      for (const auto& s : sources) s->cancel();
    }
  });
  queue_->async([weak, generation] {
    if (auto self = weak.lock()) self->run(generation);
  });
}

void ExeIconWatcher::stop() {
  started_ = false;
  ++generation_;
  // The sources and the pending run are dropped on the queue, after any run in progress.
  auto self = shared_from_this();
  queue_->async([self] {
    for (const auto& s : self->sources_) s->cancel();
    self->sources_.clear();
    if (self->pending_) self->pending_->cancel();
    self->pending_.reset();
  });
}

void ExeIconWatcher::stopAndRemoveIcons() {
  stop();
  auto self = shared_from_this();  // the removal keeps the watcher alive until it has run
  queue_->async([self] { self->runOpener(self->arguments("--remove-icons")); });
}

void ExeIconWatcher::scheduleRun(uint64_t generation) {
  if (pending_) pending_->cancel();
  std::weak_ptr<ExeIconWatcher> weak = weak_from_this();
  pending_ = std::make_shared<runloop::WorkItem>([weak, generation] {
    if (auto self = weak.lock()) self->run(generation);
  });
  queue_->asyncAfter(debounce_.load(), pending_);
}

void ExeIconWatcher::run(uint64_t generation) {
  if (sources_.empty() || generation != generation_.load()) return;
  if (running_) {
    rerun_ = true;
    return;
  }
  running_ = true;
  runOpener(arguments("--apply-icons"));
  running_ = false;
  if (rerun_) {
    rerun_ = false;
    scheduleRun(generation);
  }
}

int ExeIconWatcher::runOpener(const std::vector<std::string>& args) {
  if (onRun) onRun(args);
  proc::Spec spec;
  spec.executable = helper_;
  spec.arguments = args;
  // Standard input stays the application's own.
  spec.input = proc::Stream::inherit();
  spec.output = spec.error = proc::Stream::nullDevice();
  try {
    return proc::runAndWait(spec).termination.code();
  } catch (const std::system_error&) {
    return -1;
  }
}

}  // namespace kelto
