/*
 * Sorts the console's "Error: " lines into answers to the bench's own halts and real failures.
 * OnConsoleText takes each piece of text, and Note records it under the mutex: the first failure
 * before and after a halt, the last line, and the last line of each pipeline, found through a
 * thread-local number that TagThisThread sets. HaltRequested raises how many answers are accepted.
 * StartRun resets the per-run fields, but the halt counts and the first failure from before any
 * halt are kept.
 */
#include "bench/run/error_line_watch.h"

#include "platform/console.h"

namespace {

// The pipeline whose worker this thread is; 0 for none.
thread_local uint32_t t_pipeline = 0;

}  // namespace

void ErrorLineWatch::StartRun()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runHalted = false;
    m_firstErrorAfterHalt.clear();
    m_lastLine.clear();
    m_lastLineOf.clear();
}

void ErrorLineWatch::TagThisThread(uint32_t pipeline)
{
    t_pipeline = pipeline;
}

bool ErrorLineWatch::OnConsoleText(const std::string& text)
{
    static const std::string kPrefix = "Error: ";
    static const std::string kHaltAnswer = ") Operation aborted\n";
    if (text.compare(0, kPrefix.size(), kPrefix) != 0)
        return true;
    const bool endsAsHaltAnswer = text.size() >= kHaltAnswer.size()
        && text.compare(text.size() - kHaltAnswer.size(), kHaltAnswer.size(), kHaltAnswer) == 0;
    // Only the first line is kept and reported; text without a newline is kept whole, since find
    // then gives npos.
    const std::string line = text.substr(0, text.find('\n'));
    const bool answersHalt = Note(line, endsAsHaltAnswer);
    if (m_listener)
        m_listener(line, answersHalt);
    return !answersHalt;
}

// Answers whether the line answered a halt.
bool ErrorLineWatch::Note(const std::string& line, bool endsAsHaltAnswer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastLine = line;
    if (t_pipeline != 0)
        m_lastLineOf[t_pipeline] = line;
    // An answer beyond the halts requested is kept as a failure like any other line.
    if (endsAsHaltAnswer && m_haltsAnswered < m_haltsRequested)
    {
        ++m_haltsAnswered;
        return true;
    }
    // After a halt, failures go to their own field, so FirstError can prefer one from before the
    // halt.
    std::string& first = m_runHalted ? m_firstErrorAfterHalt : m_firstError;
    if (first.empty())
        first = line;
    return false;
}

void ErrorLineWatch::HaltRequested()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_haltsRequested;
    m_runHalted = true;
}

std::string ErrorLineWatch::FirstError(bool haltBeforeAPicture)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_firstError.empty() || haltBeforeAPicture)
        return m_firstError;
    return m_firstErrorAfterHalt;
}

std::string ErrorLineWatch::LastLine()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastLine;
}

std::string ErrorLineWatch::LastLineOf(uint32_t pipeline)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_lastLineOf.find(pipeline);
    return found == m_lastLineOf.end() ? std::string() : found->second;
}

WatchedConsole::WatchedConsole(ErrorLineWatch& watch)
{
    // The lambda holds a reference to `watch`, so the watch must outlive this object.
    platform::ObserveConsoleOutput([&watch](const std::string& text) { return watch.OnConsoleText(text); });
}

WatchedConsole::~WatchedConsole()
{
    platform::ObserveConsoleOutput(nullptr);
}
