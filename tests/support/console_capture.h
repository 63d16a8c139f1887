#pragma once

// Keeps what a test's threads write to std::wcout and std::cout, as the
// console sink would show it.

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace testing_support
{

// Constructed around every write; a test that watches the heap passes one
// that keeps the capture's own allocations out of its record.
struct NoGuard
{
};

// A stream buffer that keeps what it is given, safe to write from the
// worker and the main thread at once, as the console sink is.
template <typename Char, typename Guard = NoGuard>
class LockedBuffer : public std::basic_streambuf<Char>
{
public:
    using Base = std::basic_streambuf<Char>;
    std::basic_string<Char> Text() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

protected:
    typename Base::int_type overflow(typename Base::int_type c) override
    {
        if (Base::traits_type::eq_int_type(c, Base::traits_type::eof()))
            return Base::traits_type::not_eof(c);
        [[maybe_unused]] Guard guard;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.push_back(Base::traits_type::to_char_type(c));
        return c;
    }

    std::streamsize xsputn(const Char* s, std::streamsize n) override
    {
        [[maybe_unused]] Guard guard;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::basic_string<Char> m_text;
};

// Sends std::wcout and std::cout into buffers for the object's lifetime.
template <typename Guard = NoGuard>
class ConsoleCapture
{
public:
    ConsoleCapture() : m_oldWide(std::wcout.rdbuf(&m_wide)), m_oldNarrow(std::cout.rdbuf(&m_narrow)) {}
    ~ConsoleCapture()
    {
        std::wcout.rdbuf(m_oldWide);
        std::cout.rdbuf(m_oldNarrow);
        std::wcout.clear();
        std::cout.clear();
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Wide output, narrowed (the program writes ASCII only; anything else
    // shows as '?').
    std::string Wide() const
    {
        const std::wstring text = m_wide.Text();
        std::string narrow;
        for (wchar_t c : text)
            narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return narrow;
    }
    std::string Narrow() const { return m_narrow.Text(); }

private:
    LockedBuffer<wchar_t, Guard> m_wide;
    LockedBuffer<char, Guard> m_narrow;
    std::wstreambuf* m_oldWide;
    std::streambuf* m_oldNarrow;
};

}  // namespace testing_support
