#include "platform/proc/ChildProcess.h"

#include <cerrno>
#include <system_error>

#include "platform/runloop/DispatchSource.h"

namespace proc {

std::shared_ptr<ChildProcess> ChildProcess::launch(const Spec& spec, std::shared_ptr<runloop::DispatchQueue> queue,
                                                   Termination onEnd) {
  for (const Stream* s : {&spec.input, &spec.output, &spec.error})
    if (s->kind == Stream::Kind::pipe) throw std::system_error(EINVAL, std::generic_category(), spec.executable);
  std::shared_ptr<ChildProcess> process(new ChildProcess);
  process->child_ = Child::spawn(spec);
  process->pid_ = process->child_.pid();
  process->source_ = runloop::DispatchSource::makeProcessSource(process->pid_, std::move(queue));
  // The handler holds the object until the end has been delivered.
  auto self = process;
  process->source_->setEventHandler([self, onEnd] {
    proc::Termination end;
    std::shared_ptr<runloop::DispatchSource> source;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->child_.valid()) return;
      end = self->child_.wait();
      source = std::move(self->source_);
    }
    if (source) source->cancel();
    if (onEnd) onEnd(end);
  });
  process->source_->resume();
  return process;
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::isRunning() const {
  std::lock_guard lock(mutex_);
  return child_.valid();
}

bool ChildProcess::signal(int sig) const {
  std::lock_guard lock(mutex_);
  return child_.signal(sig);
}

}  // namespace proc
