#pragma once

#include "decoder/h264decoder.h"

// The whole console driver: checks the argument, opens the stream, runs the
// decoder worker until Ctrl+C and halts it in order. Always answers 0.
// `observer`, when set, sees every converted frame (test and tool builds).
int PellmarkMain(int argc, wchar_t** argv, const FrameObserver& observer);
