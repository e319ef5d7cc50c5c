#pragma once
// The window's own policy controllers, made by the overlay coordinator through its factories
// (GuestWindowHooks::overlayFactories): the boot splash, the hidden-window controller and the two
// 3D controllers. Filled once at runner start.
//
// Main thread only.
namespace pivla {
struct GuestWindowHooks;
}

namespace pivla::WindowPolicies {

void install(GuestWindowHooks& hooks);

}  // namespace pivla::WindowPolicies
