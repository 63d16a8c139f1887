// pellmark with a frame observer: the same driver, worker and pass, plus a
// line on the first frame and on every hundredth, so process tests can tell
// that frames really flow before they press Ctrl+C.
#include <iostream>

#include "app/pellmark_main.h"
#include "platform/wide_main.h"

namespace {

void ReportFrame(uint32_t frameNumber, const mfxFrameSurface1& surface)
{
    if (frameNumber == 1 || frameNumber % 100 == 0)
        std::cout << "observed frame " << frameNumber << ' ' << surface.Info.CropW << 'x' << surface.Info.CropH
                  << std::endl;
}

int ObservedMain(int argc, wchar_t** argv)
{
    return PellmarkMain(argc, argv, ReportFrame);
}

}  // namespace

int main(int argc, char** argv)
{
    return platform::RunWideMain(argc, argv, ObservedMain);
}
