#pragma once
// The window's own policy controllers, made by the overlay coordinator through its policies role
// (GuestWindowHooks::overlay.policies): the boot splash, the hidden-window controller and the two
// 3D controllers. Set once at runner start.
//
// Main thread only.
namespace pivla {
struct GuestWindowHooks;
}

namespace pivla::WindowPolicies {

void install(GuestWindowHooks& hooks);

}  // namespace pivla::WindowPolicies
