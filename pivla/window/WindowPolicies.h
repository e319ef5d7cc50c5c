#pragma once
// The window's own policy controllers, made by the overlay coordinator through its factory
// table: the boot splash and the hidden-window controller. Filled once at runner start.
//
// Main thread only.
namespace pivla::WindowPolicies {

void install();

}  // namespace pivla::WindowPolicies
