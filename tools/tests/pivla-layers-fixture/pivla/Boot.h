/*
 * Declares an empty type and includes nothing, leaving the includes to Boot.cpp.
 */
#pragma once
struct Boot {};
