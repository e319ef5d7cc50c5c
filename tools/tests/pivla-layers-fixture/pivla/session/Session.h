/*
 * Declares an empty type and reaches the window header through Pipe.h.
 */
#pragma once
#include "pivla/control/Pipe.h"
struct Session {};
