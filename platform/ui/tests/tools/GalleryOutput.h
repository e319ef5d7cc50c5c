#pragma once
// What the galleries write for the real-display tests that start them: one line at a time,
// flushed at once, and a view's area on the screen as "x y width height".
#include <QPoint>
#include <QWidget>
#include <cstdio>
#include <string>

#include "platform/ui/Backing.h"
#include "platform/ui/View.h"

namespace gallery {

inline void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

inline std::string screenRect(ui::NSView& view) {
  QWidget* w = view.backing().widget;
  QPoint g = w->mapToGlobal(QPoint(0, 0));
  return std::to_string(g.x()) + " " + std::to_string(g.y()) + " " + std::to_string(w->width()) + " " +
         std::to_string(w->height());
}

}  // namespace gallery
