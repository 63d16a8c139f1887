#pragma once

// Ctrl+C is latched, not obeyed: an impatient user still gets the figures.

// From now on Ctrl+C sets the latch instead of ending the process.
void LatchCtrlC();
bool CtrlCPressed();
