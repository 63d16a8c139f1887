/*
 * Decodes the channel's file once, from a one-pass source, on an H.264 decoder worker. A frame
 * observer digests each delivered RGB4 picture and records the decoder's Corrupted mark. The
 * calling thread polls every 5 ms until the worker stops by itself or Ctrl+C is pressed, then
 * halts it and names the first problem found.
 */
#include "bench/reference_pass.h"

#include <thread>

#include "bench/ctrl_c.h"
#include "bench/picture_digest.h"

bool DecodeReferencePass(Channel& channel, ErrorLineWatch& errorLines, ReferencePass& reference,
                         std::string& problem)
{
    bool unreadable = false;
    OnePassSource onePass(channel.file, nullptr);
    H264DecoderThread worker(&onePass, 0);
    // A picture that cannot be digested still pushes a digest of 0, so digests and damaged keep
    // one entry per delivered picture and their indexes line up.
    worker.SetFrameObserver([&reference, &unreadable](uint32_t, const mfxFrameSurface1& surface) {
        uint64_t digest = 0;
        if (!DigestRgb4Surface(surface, digest))
            unreadable = true;
        reference.digests.push_back(digest);
        reference.damaged.push_back(surface.Data.Corrupted != 0);
    });
    const Clock::time_point start = Clock::now();
    StartWorker(worker);
    // Drained to the end, the pass stops by itself.
    while (worker.IsRunning() && !CtrlCPressed())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reference.seconds = Seconds(Clock::now() - start);
    // Still running here means Ctrl+C ended the wait; errorLines learns of the halt before Halt is
    // called.
    if (worker.IsRunning())
        errorLines.HaltRequested();
    worker.Halt();

    const std::string passError = errorLines.FirstError();
    // Only the first matching cause is kept: Ctrl+C, then a decode error, then no picture at all,
    // then an unreadable picture.
    if (CtrlCPressed())
        problem = "Ctrl+C during the reference pass";
    else if (!passError.empty())
        problem = "the reference pass failed: " + passError;
    else if (reference.digests.empty())
        problem = "the reference pass delivered no picture";
    else if (unreadable)
        problem = "a picture of the reference pass is not an RGB4 surface in system memory";
    return problem.empty();
}
