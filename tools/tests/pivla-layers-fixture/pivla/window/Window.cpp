// Up: the window library includes the core above it.
#include "pivla/window/Window.h"
#include "pivla/control/Pipe.h"
