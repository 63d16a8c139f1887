#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// The decode pass tells of a failure only by an "Error: " line on the
// console, so the bench watches the console for them. The halt the bench
// itself asks for is answered by one such line, "Operation aborted", which
// is no failure; any other error line is, before the halt or after it (the
// pass may fail while it drains after the end of a one-pass stream). A
// pass halted before its first picture, still looking for the stream's
// header, answers with another line (its set-up fails on the header it
// never found): the run tells such a halt apart, so lines after the halt
// are kept on their own.
class ErrorLineWatch
{
public:
    // Told of every error line, from the thread that wrote it, and whether
    // it answered a halt we asked for. Set before the console is watched.
    using Listener = std::function<void(const std::string& line, bool answersHalt)>;
    void SetListener(Listener listener) { m_listener = std::move(listener); }

    // A new run of channels: its halts, and what its pipelines report, are
    // its own.
    void StartRun();
    // Marks the calling thread as the worker of pipeline `pipeline` (1 for
    // the first) of the run: the lines it writes are that pipeline's.
    static void TagThisThread(uint32_t pipeline);
    // Answers whether the console shows the text: an answer to our halt is
    // held back (the listener still has it), everything else shown.
    bool OnConsoleText(const std::string& text);
    // Each halt may be answered once.
    void HaltRequested();
    // The first error line that was not the answer to our halt, or empty.
    // `haltBeforeAPicture`: a channel was halted before its first picture,
    // and the lines after the halt may be its answer.
    std::string FirstError(bool haltBeforeAPicture = false);
    // The last error line of this run, of any kind, or empty.
    std::string LastLine();
    // The last error line pipeline `pipeline` of this run wrote, or empty.
    std::string LastLineOf(uint32_t pipeline);

private:
    bool Note(const std::string& line, bool answersHalt);

    Listener m_listener;
    std::mutex m_mutex;
    size_t m_haltsRequested = 0;
    size_t m_haltsAnswered = 0;
    bool m_runHalted = false;
    std::string m_firstError;
    std::string m_firstErrorAfterHalt;
    std::string m_lastLine;
    std::map<uint32_t, std::string> m_lastLineOf;
};

// Hands the console's text to an ErrorLineWatch for as long as it lives.
class WatchedConsole
{
public:
    explicit WatchedConsole(ErrorLineWatch& watch);
    ~WatchedConsole();
    WatchedConsole(const WatchedConsole&) = delete;
    WatchedConsole& operator=(const WatchedConsole&) = delete;
};
