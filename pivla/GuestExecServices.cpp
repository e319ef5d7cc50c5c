/*
 * Each call is a plain forward with no check of its own, so both pointers given to the constructor
 * must be non-null.
 */
#include "pivla/GuestExecServices.h"

#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/UpdateGuard.h"

namespace pivla {

void GuestExecServices::screenshot(const std::string& path) { exec_->screenshot(path); }

void GuestExecServices::exec(const std::string& requestPath) { exec_->handle(requestPath); }

void GuestExecServices::requestUpdateSnapshot() { updateGuard_->requestManual(); }

}  // namespace pivla
