// Up inside the core: the control folder includes the session above it.
#include "pivla/control/Pipe.h"
#include "pivla/session/Session.h"
