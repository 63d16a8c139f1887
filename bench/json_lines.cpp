/*
 * Builds single-line JSON objects field by field and appends each to a file as one line. A
 * JsonRecord's text stays open: the constructor writes the "type" member, each field method adds
 * ", name: " and its value, and Line closes the brace and adds the newline without changing the
 * record. JsonLinesFile writes each line under a mutex, flushes it, and remembers any failure for
 * Good.
 */
#include "bench/json_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void AppendQuoted(std::string& out, const std::string& text)
{
    out += '"';
    for (const char c : text)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (byte < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        }
        else
            out += c;
    }
    out += '"';
}

}  // namespace

JsonRecord::JsonRecord(const char* type)
{
    m_text = "{\"type\": ";
    AppendQuoted(m_text, type);
}

void JsonRecord::Name(const char* name)
{
    m_text += ", ";
    AppendQuoted(m_text, name);
    m_text += ": ";
}

JsonRecord& JsonRecord::Text(const char* name, const std::string& value)
{
    Name(name);
    AppendQuoted(m_text, value);
    return *this;
}

JsonRecord& JsonRecord::Count(const char* name, uint64_t value)
{
    Name(name);
    m_text += std::to_string(value);
    return *this;
}

// The text goes in verbatim, so it must already be a valid JSON number.
JsonRecord& JsonRecord::Number(const char* name, const std::string& number)
{
    Name(name);
    m_text += number;
    return *this;
}

JsonRecord& JsonRecord::Flag(const char* name, bool value)
{
    Name(name);
    m_text += value ? "true" : "false";
    return *this;
}

JsonRecord& JsonRecord::Texts(const char* name, const std::vector<std::string>& values)
{
    Name(name);
    m_text += '[';
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (i != 0)
            m_text += ", ";
        AppendQuoted(m_text, values[i]);
    }
    m_text += ']';
    return *this;
}

std::string JsonRecord::Line() const
{
    return m_text + "}\n";
}

bool JsonLinesFile::Open(const std::string& path, std::string& error)
{
    // Non-blocking, so that a FIFO put there after the command line was
    // checked cannot hold the bench up; then as an ordinary stream.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    // Clearing O_NONBLOCK after the open makes later writes block as usual; either failure puts
    // errno's text in `error` and closes any descriptor.
    if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    {
        error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // fdopen failing leaves the descriptor open, hence the close below.
    m_file.reset(::fdopen(fd, "w"));
    if (!m_file)
    {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    return true;
}

void JsonLinesFile::Write(const JsonRecord& record)
{
    // Before a successful Open, Write does nothing.
    if (!m_file)
        return;
    const std::string line = record.Line();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each line is flushed as it is written, so a reader sees whole records as they come; a short
    // write or failed flush sets m_failed, and nothing here clears it.
    if (std::fwrite(line.data(), 1, line.size(), m_file.get()) != line.size() || std::fflush(m_file.get()) != 0)
        m_failed = true;
}

bool JsonLinesFile::Good()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_failed;
}
