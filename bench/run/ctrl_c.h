#pragma once

#include <cstdint>

// Ctrl+C is latched, not obeyed: an impatient user still gets the figures.

// From now on Ctrl+C sets the latch instead of ending the process.
void LatchCtrlC();
bool CtrlCPressed();
// How many times: one that comes while the bench waits for a halt after
// the first is not latched, it ends the bench (see HaltWatched).
uint32_t CtrlCPresses();
