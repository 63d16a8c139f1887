#pragma once

#include <exception>
#include <iostream>

// The exception barrier of the entry point and of the worker thread: an
// exception that escapes `body` is written to the narrow standard output in
// the console's three forms (a thrown text, a standard exception's what(),
// anything else) and goes no further.
template <typename Body>
void RunBehindExceptionBarrier(Body&& body)
{
    try
    {
        body();
    }
    catch (const char* e)
    {
        std::cout << (e ? e : "<nullptr>") << std::endl;
    }
    catch (std::exception& e)
    {
        std::cout << e.what() << std::endl;
    }
    catch (...)
    {
        std::cout << "Unknown exception ...\n";
    }
}
