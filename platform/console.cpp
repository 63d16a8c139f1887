#include "platform/console.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwchar>
#include <iostream>
#include <mutex>
#include <new>
#include <streambuf>
#include <string>
#include <type_traits>
#include <utility>
#include <unistd.h>

namespace platform {
namespace {

// The standard streams are flushed by the runtime after static destructors
// have run, so everything behind them must never be destroyed.
template <typename T>
class Immortal
{
public:
    template <typename... Args>
    explicit Immortal(Args&&... args) { new (&m_storage) T(std::forward<Args>(args)...); }
    T& get() { return *std::launder(reinterpret_cast<T*>(&m_storage)); }

private:
    std::aligned_storage_t<sizeof(T), alignof(T)> m_storage;
};

class LineSink
{
public:
    explicit LineSink(int fd) : m_fd(fd) {}

    void Write(const std::string& bytes)
    {
        if (bytes.empty())
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_observer && !m_observer(bytes))
            return;
        if (m_statusWidth == 0)
        {
            WriteAll(bytes);
            return;
        }
        m_statusWidth = 0;
        WriteAll('\n' + bytes);
    }

    void ShowStatus(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string line = '\r' + text;
        if (text.size() < m_statusWidth)
            line.append(m_statusWidth - text.size(), ' ');
        // Never zero while shown, so that the line is ended even when the
        // text is empty.
        m_statusWidth = std::max<size_t>(text.size(), 1);
        WriteAll(line);
    }

    void EndStatus()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_statusWidth == 0)
            return;
        m_statusWidth = 0;
        WriteAll("\n");
    }

    void SetObserver(std::function<bool(const std::string&)> observer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observer = std::move(observer);
    }

private:
    void WriteAll(const std::string& bytes)
    {
        const char* data = bytes.data();
        size_t left = bytes.size();
        while (left > 0)
        {
            ssize_t written = ::write(m_fd, data, left);
            if (written < 0 && errno == EINTR)
                continue;
            // A closed reader (EPIPE, SIGPIPE being ignored) or a full disk
            // drops the line; the program goes on as if it had been shown.
            if (written <= 0)
                return;
            data += written;
            left -= static_cast<size_t>(written);
        }
    }

    int m_fd;
    std::mutex m_mutex;
    // The width of the status text shown, 0 when no status line is open.
    size_t m_statusWidth = 0;
    std::function<bool(const std::string&)> m_observer;
};

std::string Encode(const std::string& narrow) { return narrow; }

std::string Encode(const std::wstring& wide)
{
    std::string bytes;
    bytes.reserve(wide.size());
    char buffer[MB_LEN_MAX];
    std::mbstate_t state{};
    for (wchar_t c : wide)
    {
        size_t n = std::wcrtomb(buffer, c, &state);
        if (n == static_cast<size_t>(-1))
        {
            state = std::mbstate_t{};
            bytes.push_back('?');
        }
        else
        {
            bytes.append(buffer, n);
        }
    }
    return bytes;
}

// A stream buffer without a put area: every character reaches overflow or
// xsputn, which collect it in a per-thread line, so the shared stream object
// holds no buffer that two threads could race on.
template <typename CharT>
class SinkBuffer : public std::basic_streambuf<CharT>
{
    using Base = std::basic_streambuf<CharT>;
    using Traits = typename Base::traits_type;

public:
    explicit SinkBuffer(LineSink& sink) : m_sink(sink) {}

protected:
    typename Base::int_type overflow(typename Base::int_type c) override
    {
        if (!Traits::eq_int_type(c, Traits::eof()))
        {
            CharT ch = Traits::to_char_type(c);
            xsputn(&ch, 1);
            return c;
        }
        return Traits::not_eof(c);
    }

    std::streamsize xsputn(const CharT* text, std::streamsize count) override
    {
        Pending& pending = ThreadPending();
        pending.owner = this;
        for (std::streamsize i = 0; i < count; ++i)
        {
            pending.text.push_back(text[i]);
            if (text[i] == CharT('\n'))
                FlushPending(pending);
        }
        return count;
    }

    int sync() override
    {
        FlushPending(ThreadPending());
        return 0;
    }

private:
    struct Pending
    {
        std::basic_string<CharT> text;
        SinkBuffer* owner = nullptr;
        ~Pending()
        {
            if (owner)
                owner->FlushPending(*this);
        }
    };

    static Pending& ThreadPending()
    {
        thread_local Pending pending;
        return pending;
    }

    void FlushPending(Pending& pending)
    {
        if (pending.text.empty())
            return;
        m_sink.Write(Encode(pending.text));
        pending.text.clear();
    }

    LineSink& m_sink;
};

LineSink* g_sink = nullptr;

LineSink& Sink()
{
    if (!g_sink)
        InstallConsoleSink();
    return *g_sink;
}

}  // namespace

void InstallConsoleSink(int fd)
{
    static Immortal<LineSink> sink(fd);
    static Immortal<SinkBuffer<char>> narrow(sink.get());
    static Immortal<SinkBuffer<wchar_t>> wide(sink.get());

    g_sink = &sink.get();
    std::cout.rdbuf(&narrow.get());
    std::wcout.rdbuf(&wide.get());
    std::cout.clear();
    std::wcout.clear();
}

void ShowStatusLine(const std::string& text)
{
    Sink().ShowStatus(text);
}

void EndStatusLine()
{
    Sink().EndStatus();
}

void ObserveConsoleOutput(std::function<bool(const std::string& text)> observer)
{
    Sink().SetObserver(std::move(observer));
}

}  // namespace platform
