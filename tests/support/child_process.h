#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "scratch.h"

namespace testing_support {

// A program started with its standard output and error on one pipe, the way
// a user's terminal or a `| tee` would see them, so tests read exactly what
// the program printed and in which order. On request the two go to a
// pseudo-terminal instead, for programs that write differently to a terminal.
class ChildProcess
{
public:
    struct Options
    {
        uid_t runAsUid = 0;  // 0: keep the caller's identity
        gid_t runAsGid = 0;
        bool inheritIgnoredSigint = false;  // start with SIGINT ignored, as a shell's background job
        bool inheritBlockedSigint = false;  // start with SIGINT in the blocked signal mask
        int closedDescriptor = -1;  // a standard descriptor (0, 1 or 2) to start without
        bool onTerminal = false;    // output on a terminal that passes the bytes unchanged (no "\n" to "\r\n")
        std::vector<std::pair<std::string, std::string>> environment;  // set or replaced in the program's environment
    };

    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const Options& options);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads output until `text` has appeared or the time is up.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until the process runs no thread but its main one (as its
    // /proc task list shows), reading output meanwhile.
    bool WaitForMainThreadAlone(std::chrono::milliseconds timeout);
    void Signal(int signalNumber);
    // Stops reading, as a `| head` that has seen enough.
    void CloseOutput();

    // Reads the rest of the output and reaps the process. Answers false when
    // it did not end in time (the process is then killed).
    bool WaitForExit(std::chrono::milliseconds timeout);
    // The same, sending `signalNumber` again every `interval` until the
    // process has ended.
    bool WaitForExit(std::chrono::milliseconds timeout, int signalNumber, std::chrono::milliseconds interval);

    pid_t Pid() const { return m_pid; }
    const std::string& Output() const { return m_output; }
    bool Exited() const { return m_exited; }
    int ExitCode() const { return m_exitCode; }    // valid when ended normally
    int TermSignal() const { return m_termSignal; }  // 0 unless killed by a signal

private:
    bool ReadSome(std::chrono::milliseconds timeout);
    bool Reap(bool block);

    pid_t m_pid = -1;
    int m_readFd = -1;
    std::string m_output;
    bool m_exited = false;
    bool m_reaped = false;
    int m_exitCode = -1;
    int m_termSignal = 0;
};

// The threads of process `pid` (0: this process) as its /proc task list
// shows them; 0 when the list cannot be read.
size_t ThreadCount(pid_t pid = 0);

// Counts the non-overlapping occurrences of `needle` in `haystack`.
size_t CountOccurrences(const std::string& haystack, const std::string& needle);

// The last line of a program's output, without the line breaks after it:
// where programs put their verdict.
std::string LastLine(std::string output);

// A program run to its end: what it printed on its standard output and
// error, and how it ended.
struct ProgramRun
{
    bool finished = false;  // ended by itself within the time
    int exitCode = -1;      // valid when it exited normally
    int termSignal = 0;     // 0 unless killed by a signal
    std::string output;

    bool Succeeded() const { return finished && exitCode == 0; }
};

// Runs `program` (a path, or a name looked up on PATH) with `arguments`, no
// shell in between, and waits for it; killed after `timeout`. `options` as
// for ChildProcess: an environment of its own, say.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout = std::chrono::minutes(5),
                      const ChildProcess::Options& options = ChildProcess::Options{});

// Whether PATH holds an executable named `program` (a name, no directory),
// as a shell's `command -v` finds it: for tests that need a tool before they
// can judge anything.
bool OnPath(const std::string& program);

// Whether process `pid` has a SIGINT handler in place by now, read from its
// status in /proc: readiness for Ctrl+C that a test can see even when the
// program prints nothing to say so.
bool CatchesSigint(pid_t pid);

// What a function run in a child process of its own reported.
struct ForkedRun
{
    bool completed = false;  // the child returned from the function and exited with 0
    std::string report;      // what the function answered, as far as it came
};

// Runs `body` in a forked child (where limits it sets stay its own) and
// answers what it returned. A child that dies, or exits another way, has not
// completed.
ForkedRun RunForked(const std::function<std::string()>& body);

}  // namespace testing_support
