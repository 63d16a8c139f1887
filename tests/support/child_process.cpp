/*
 * Starts test programs as child processes whose standard output and error share one pipe or
 * pseudo-terminal, collects what they print, and reaps them. The constructor builds argv and the
 * environment before forking. The test keeps the read end, which ReadSome polls; WaitForOutput,
 * WaitForMainThreadAlone and WaitForExit call it until text appears, a deadline passes or the
 * descriptor hits end of file. Reap records the exit code or the killing signal, and the
 * destructor kills and reaps any child not yet reaped. Free helpers count /proc threads, search
 * output, resolve names on PATH, run a program or a function in a child, and read a process's
 * caught-signal mask.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
    : ChildProcess(program, arguments, Options{})
{
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const Options& options)
{
    // fds[0] is read by the test, fds[1] becomes the program's output.
    int fds[2];
    if (options.onTerminal)
    {
        // openpty puts the master in fds[0] and the terminal side in fds[1], the same layout as
        // the pipe, so the code after this treats both cases alike.
        if (::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        termios settings{};
        ::tcgetattr(fds[1], &settings);
        // Clearing OPOST turns off the terminal's output processing, so a "\n" the program writes
        // arrives as "\n" and not "\r\n".
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(fds[1], TCSANOW, &settings);
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    }
    else if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // argv holds pointers into these strings, so argvStorage must live until execve.
    std::vector<std::string> argvStorage;
    argvStorage.push_back(program);
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argvStorage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Built before the fork: the child only calls what is safe after it.
    std::vector<std::string> environmentStorage;
    // Inherited variables that options.environment names are dropped here and the new values are
    // appended below. For example, with "LANG=C" in environ and {"LANG", "en"} in the options,
    // only "LANG=en" reaches the program.
    for (char** entry = environ; *entry; ++entry)
    {
        const std::string variable = *entry;
        // An entry without '=' makes find return npos, so the whole entry counts as the name.
        const std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const auto& setting : options.environment)
            replaced = replaced || setting.first == name;
        if (!replaced)
            environmentStorage.push_back(variable);
    }
    for (const auto& setting : options.environment)
        environmentStorage.push_back(setting.first + "=" + setting.second);
    std::vector<char*> envp;
    for (std::string& variable : environmentStorage)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0)
    {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        // This runs after the dup2 calls, so a closedDescriptor of 1 or 2 really leaves the
        // program without that descriptor.
        if (options.closedDescriptor >= 0)
            ::close(options.closedDescriptor);
        ::signal(SIGINT, options.inheritIgnoredSigint ? SIG_IGN : SIG_DFL);
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        ::pthread_sigmask(options.inheritBlockedSigint ? SIG_BLOCK : SIG_UNBLOCK, &interrupt, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // setgroups and setgid must come before setuid, because they fail once root is given up.
        // Exit code 126 marks a failed identity change, and 127 marks a failed execve.
        if (options.runAsUid != 0)
        {
            if (::setgroups(0, nullptr) != 0 || ::setgid(options.runAsGid) != 0 || ::setuid(options.runAsUid) != 0)
                ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's copy of the write end was closed just before, so the read end reaches end of
    // file once the child and anything it started have closed theirs.
    m_readFd = fds[0];
}

ChildProcess::~ChildProcess()
{
    // Killing and then reaping with a blocking wait leaves no zombie behind when a test gives up
    // early.
    if (!m_reaped && m_pid > 0)
    {
        ::kill(m_pid, SIGKILL);
        Reap(true);
    }
    if (m_readFd >= 0)
        ::close(m_readFd);
}

bool ChildProcess::ReadSome(std::chrono::milliseconds timeout)
{
    if (m_readFd < 0)
        return false;
    pollfd pfd{m_readFd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    // A timeout or a poll error leaves the output and the descriptor as they were.
    if (ready <= 0)
        return false;
    char buffer[4096];
    ssize_t n = ::read(m_readFd, buffer, sizeof buffer);
    // A pipe reads 0 at end of file; on Linux a pseudo-terminal fails with EIO once the other side
    // has closed. Either way the descriptor is closed, so later calls return false at once.
    if (n <= 0)
    {
        ::close(m_readFd);
        m_readFd = -1;
        return false;
    }
    m_output.append(buffer, static_cast<size_t>(n));
    return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_output.find(text) == std::string::npos)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the descriptor is closed the text can no longer arrive, so waiting longer would be
        // pointless.
        if (left.count() <= 0 || m_readFd < 0)
            return false;
        ReadSome(left);
    }
    return true;
}

bool ChildProcess::WaitForMainThreadAlone(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const size_t threads = ThreadCount(m_pid);
        if (threads == 1)
            return true;
        // A count of 0 means the task list cannot be read, for example because the process is
        // gone.
        if (threads == 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        // Keeps the pipe drained so a chatty child cannot block on it.
        if (m_readFd >= 0)
            ReadSome(std::chrono::milliseconds(10));
        else
            ::usleep(10000);
    }
}

void ChildProcess::Signal(int signalNumber)
{
    if (!m_reaped)
        ::kill(m_pid, signalNumber);
}

void ChildProcess::CloseOutput()
{
    if (m_readFd >= 0)
        ::close(m_readFd);
    m_readFd = -1;
}

bool ChildProcess::Reap(bool block)
{
    int status = 0;
    pid_t result;
    do
        result = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    while (result < 0 && errno == EINTR);
    // With WNOHANG, a result of 0 means the child is still running.
    if (result != m_pid)
        return false;
    m_reaped = true;
    if (WIFEXITED(status))
    {
        m_exited = true;
        m_exitCode = WEXITSTATUS(status);
    }
    else if (WIFSIGNALED(status))
    {
        m_termSignal = WTERMSIG(status);
    }
    return true;
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    // A signal number of 0 turns off the repeated signal.
    return WaitForExit(timeout, 0, timeout);
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout, int signalNumber, std::chrono::milliseconds interval)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    // The first signal goes out only after one interval. With an interval of 500 ms, signals go at
    // 500 ms, 1000 ms and so on until the child is reaped.
    auto nextSignal = start + interval;
    const auto repeatSignal = [&] {
        if (signalNumber != 0 && !m_reaped && std::chrono::steady_clock::now() >= nextSignal)
        {
            ::kill(m_pid, signalNumber);
            nextSignal += interval;
        }
    };
    // The output pipe closes when the process (and anything it started) ends.
    while (m_readFd >= 0)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Each wait is capped at 100 ms so repeatSignal keeps its schedule while the child is
        // silent.
        ReadSome(std::min(left, std::chrono::milliseconds(100)));
        repeatSignal();
    }
    // After the output closes, or once the deadline has passed, this polls without blocking every
    // 10 ms. At the deadline it sends SIGKILL and reaps.
    while (!m_reaped)
    {
        if (Reap(false))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::kill(m_pid, SIGKILL);
            Reap(true);
            return false;
        }
        repeatSignal();
        ::usleep(10000);
    }
    return true;
}

size_t ThreadCount(pid_t pid)
{
    const std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    size_t threads = 0;
    // increment(error) reports failure through error and does not throw, as a vanishing process
    // would otherwise make it do.
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error))
        ++threads;
    return error ? 0 : threads;
}

size_t CountOccurrences(const std::string& haystack, const std::string& needle)
{
    size_t count = 0;
    // The search resumes past the whole match, so "aaaa" holds "aa" twice, not three times.
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
        ++count;
    return count;
}

std::string LastLine(std::string output)
{
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    // No line break left: npos + 1 is 0, the whole text.
    return output.substr(output.rfind('\n') + 1);
}

namespace {

// The program's path: as given when it names a directory, else the first
// executable of that name on PATH (the name alone when there is none).
std::string PathOf(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    // When PATH is unset, the search falls back to /usr/bin and /bin.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
    {
        // An empty PATH entry stands for the current directory.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return program;
}

}  // namespace

bool OnPath(const std::string& program)
{
    // PathOf hands back the bare name when no executable was found.
    return program.find('/') == std::string::npos && PathOf(program) != program;
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout, const ChildProcess::Options& options)
{
    ProgramRun run;
    ChildProcess child(PathOf(program), arguments, options);
    run.finished = child.WaitForExit(timeout);
    // A child that was killed has no exit code, so this records -1.
    run.exitCode = child.Exited() ? child.ExitCode() : -1;
    run.termSignal = child.TermSignal();
    run.output = child.Output();
    return run;
}

ForkedRun RunForked(const std::function<std::string()>& body)
{
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0)
    {
        ::close(channel[0]);
        // body runs only in the child, so whatever it changes stays there.
        const std::string report = body();
        size_t written = 0;
        while (written < report.size())
        {
            const ssize_t n = ::write(channel[1], report.data() + written, report.size() - written);
            // A failed write exits with 1, which the parent reports as not completed.
            if (n <= 0)
                ::_exit(1);
            written += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    ForkedRun run;
    char chunk[4096];
    // The loop reads until end of file, which comes when the child exits, and retries reads
    // interrupted by a signal.
    for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            run.report.append(chunk, static_cast<size_t>(n));
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A child that was killed, or that exited with a nonzero code, is not completed, even though
    // its partial report is kept.
    run.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

bool CatchesSigint(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    return false;
}

}  // namespace testing_support
