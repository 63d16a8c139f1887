#pragma once

#include <string>

// What a measurement needs said of where it ran: the program's version, the
// libavcodec it runs on (the runtime's decoder), the CPU and its cores.
struct MachineFacts
{
    std::string version;     // the project's, from CMake's project(VERSION)
    std::string libavcodec;  // "59.37.100", the library loaded, not the headers'
    std::string cpu;         // /proc/cpuinfo's model name, or "unknown CPU"
    long cores = 0;          // the machine's, online
    long usableCores = 0;    // of them, those this process may run on
};

MachineFacts ReadMachineFacts();

// --version's text: the program, the project's version and libavcodec's.
std::string VersionText(const MachineFacts& facts);
