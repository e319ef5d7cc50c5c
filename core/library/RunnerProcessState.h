#pragma once
// The states of a VM's runner process as the library's rules see them: only the case counts
// here, never the process ids the launcher keeps with them.
namespace kelto {

enum class RunnerProcessState { running, external, paused, shuttingDown, stopped, restarting };

}  // namespace kelto
