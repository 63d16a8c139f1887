#pragma once

// SIGTERM and SIGHUP (timeout, systemd, a closed terminal) end the bench as
// they would without it, but only once the private copies of containers'
// video are removed. Removing folders is no work for a signal handler, so
// both signals are blocked and one thread waits for them. Call before any
// other thread starts, so that every thread inherits the block. A signal
// the process inherited as ignored (nohup's SIGHUP) stays ignored.
void RemoveScratchFoldersOnEndSignals();
