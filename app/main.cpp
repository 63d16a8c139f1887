/*
 * Passes the process's arguments through RunWideMain to a wide entry that runs PellmarkMain with
 * no observer.
 */
#include "app/pellmark_main.h"
#include "platform/wide_main.h"

namespace {

int wmain(int argc, wchar_t** argv)
{
    return PellmarkMain(argc, argv, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    return platform::RunWideMain(argc, argv, wmain);
}
