/*
 * Declares an empty type and includes nothing, ending the header chain.
 */
#pragma once
struct Window {};
