#include "pivla/Boot.h"
#include "pivla/session/Session.h"
#include "pivla/control/Pipe.h"
