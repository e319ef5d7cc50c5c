#pragma once
// The tools' part of the overlays as a test gives it: a given install overlay, no banner or
// updater, and a count of the user's hides.
#include <memory>

#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/VMOverlayTools.h"

namespace pivla::windowtest {

class FakeOverlayTools : public VMOverlayTools {
 public:
  explicit FakeOverlayTools(std::shared_ptr<VMToolsOverlay> overlay = nullptr) : overlay(std::move(overlay)) {}
  std::shared_ptr<VMToolsOverlay> makeOverlay() override { return overlay; }
  std::shared_ptr<VMOverlayPolicy> makeBanner(VMOverlayCoordinator&, GuestWindowController&) override {
    return nullptr;
  }
  std::shared_ptr<VMOverlayPolicy> makeUpdater(VMOverlayCoordinator&, GuestWindowController&) override {
    return nullptr;
  }
  void overlayHiddenByUser() override { ++hiddenByUser; }

  std::shared_ptr<VMToolsOverlay> overlay;
  int hiddenByUser = 0;
};

}  // namespace pivla::windowtest
