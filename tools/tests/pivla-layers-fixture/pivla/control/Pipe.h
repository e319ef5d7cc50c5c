/*
 * Declares an empty type and includes the window header below it.
 */
#pragma once
#include "pivla/window/Window.h"
struct Pipe {};
