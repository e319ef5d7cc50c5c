#pragma once
// The control FIFO's "coh" test, dump and trace commands of the seamless controller: the state
// dump, synthetic clicks, drags and panel moves, the visible title-bar point, the shadow test and
// the Dock menu listing.
// Every line goes to standard error. It keeps no state of its own: a short-lived view over one
// controller, made where a command runs; its timers hold the controller weakly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Event.h"

namespace pivla {

class CoherenceController;
class CoherenceWindow;

class CoherenceTestCommands {
 public:
  explicit CoherenceTestCommands(std::shared_ptr<CoherenceController> controller);

  std::vector<std::string> dumpState() const;
  // Runs one "coh" sub-command that is not "on"/"off"; its lines go to standard error.
  void testCommand(const std::vector<std::string>& sub);
  // A left click (or press, drag and release) on a panel as the test commands make it.
  void synthesizeClick(int64_t id, std::optional<std::pair<double, double>> at);
  // `visible`: the start moves along its row to a point of the title bar no other window covers.
  void synthesizeDrag(int64_t id, double x, double y, double dx, double dy, int steps, double ms, bool visible = false);
  // Moves and resizes a panel in steps as a person would (top-left offsets, y down); each step
  // reaches the guest as a move command.
  void synthesizeMacMove(int64_t id, double dx, double dy, double dw, double dh, int steps, double ms);
  // A host screen point on the panel's title bar, in the row of (x, y), that no other guest
  // window covers; none when the row has no such point.
  std::optional<CGPoint> testClickPoint(const CoherenceWindow& panel, double x, double y) const;
  // A mouse event of `type` at a host screen point, routed as the panel's surface view routes a
  // real one; the guest view's test pointer stays at the point.
  void injectTestMouse(CoherenceWindow& panel, ui::NSEventType type, CGPoint screen);
  void applyShadowOption(bool on);
  // Lists the application delegate's Dock menu and, with an index of an item that has an action,
  // chooses that item.
  static void dockMenu(std::optional<int> index);
  // "dockmenu" [index]: needs no controller.
  static void dockMenuCommand(const std::vector<std::string>& sub);

 private:
  std::shared_ptr<CoherenceController> c_;
};

}  // namespace pivla
