#include "pivla/session/Session.h"
#include "pivla/window/Window.h"
