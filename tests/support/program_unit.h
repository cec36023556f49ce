#pragma once

// The program's own unit, compiled into a test so that the test reaches its
// state and functions directly. Include it from exactly one source file of a
// test executable: each inclusion is a separate copy of the state.
#define main velvet_main
#include "../../src/synth.cpp"
#undef main
