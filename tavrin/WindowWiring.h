#pragma once
// Hands the control center's window entry points the windows of tavrin/assistant, snapshots and
// settings. Called once at launch, before the control center is made.
namespace tavrin {

void wireWindowEntryPoints();

}  // namespace tavrin
