#include "platform/wide_main.h"

#include <algorithm>
#include <clocale>
#include <csignal>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/standard_descriptors.h"
#include "platform/wide_text.h"

namespace platform {

int RunWideMain(int argc, char** argv, WideMain wideMain)
{
    OpenClosedStandardDescriptors();
    // The console encodes wide text for the user's locale; a LANG naming a
    // locale that is not generated must not cost us the output.
    if (!std::setlocale(LC_ALL, ""))
        std::setlocale(LC_ALL, "C.UTF-8");
    InstallConsoleSink();
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(WidenLossless(argv[i]));

    std::vector<wchar_t*> wideArgv;
    wideArgv.reserve(arguments.size() + 1);
    for (std::wstring& argument : arguments)
        wideArgv.push_back(argument.data());
    // The wide entry reads argv[1] without looking at argc, as on Windows
    // where argv[0] always exists; an exec with an empty argument list must
    // not make that a read past the end.
    wideArgv.resize(std::max<size_t>(wideArgv.size() + 1, 2), nullptr);

    return wideMain(argc, wideArgv.data());
}

}  // namespace platform
