/*
 * Builds JSON objects one line at a time and appends those lines to a file. JsonRecord starts
 * m_text with `{"type": ...` in its constructor. Each field call adds `, "name": ` through Name
 * and then the value. Line closes the object and adds a newline without changing m_text. Every
 * string passes through AppendQuoted, which escapes quotes, backslashes and control bytes, and
 * carries bytes that are not UTF-8 as lone surrogates. JsonLinesFile opens its path once; Write
 * renders a record outside the lock, then writes and flushes it under m_mutex and remembers any
 * failure for Good.
 */
#include "bench/report/json_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence at `text[at]`, or 0.
size_t Utf8SequenceAt(const std::string& text, size_t at)
{
    // Bytes are read as unsigned so that the comparisons with lead values such as 0xC2 do not see
    // a negative char.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t code = 0;
    // Leads from 0x80 to 0xC1 are continuation bytes or can only start an overlong two-byte form,
    // and leads above 0xF4 would pass U+10FFFF; all of these give 0. The mask keeps only the
    // lead's payload bits.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, code = lead & 0x1Fu;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, code = lead & 0x0Fu;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, code = lead & 0x07u;
    else
        return 0;
    // A sequence cut off by the end of the text is not well-formed, for example a final 0xE2 0x82
    // with its third byte missing.
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i)
    {
        // Every continuation byte must have the form 10xxxxxx; its low six bits are shifted into
        // the code point.
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3Fu);
    }
    // The smallest code point each length may carry: E0 80 80 decodes to 0, which is below 0x800,
    // so it is an overlong form and is rejected.
    const uint32_t fewest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // UTF-8 may not encode the surrogates D800 to DFFF; ED A0 80 decodes to D800 and is rejected,
    // as is F4 90 80 80, which is above U+10FFFF.
    if (code < fewest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// A file name need not be UTF-8, and a JSON string must be: a byte that is
// no part of a well-formed sequence is written as the lone surrogate
// U+DC80 + byte, as Python's surrogateescape reads it, so a reader gets the
// name back byte for byte (os.fsencode).
void AppendQuoted(std::string& out, const std::string& text)
{
    out += '"';
    for (size_t i = 0; i < text.size();)
    {
        const char c = text[i];
        const unsigned char byte = static_cast<unsigned char>(c);
        char escaped[8];
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (byte < 0x20)
        {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        }
        else if (byte < 0x80)
            out += c;
        else if (const size_t length = Utf8SequenceAt(text, i))
        {
            // A well-formed multibyte sequence is copied as is; `continue` skips the single-byte
            // step at the end of the loop.
            out.append(text, i, length);
            i += length;
            continue;
        }
        else
        {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", 0xDC00u + byte);
            out += escaped;
        }
        ++i;
    }
    out += '"';
}

}  // namespace

JsonRecord::JsonRecord(const char* type)
{
    // The type is always the first key, so every field after it can begin with a separator.
    m_text = "{\"type\": ";
    AppendQuoted(m_text, type);
}

void JsonRecord::Name(const char* name)
{
    // Because the constructor has already written one member, every later key is preceded by ", ",
    // and no object ever starts with a comma.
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

JsonRecord& JsonRecord::Number(const char* name, const std::string& number)
{
    Name(name);
    // The text is appended unquoted, so the caller's string must already be a JSON number.
    m_text += number;
    return *this;
}

JsonRecord& JsonRecord::Flag(const char* name, bool value)
{
    Name(name);
    m_text += value ? "true" : "false";
    return *this;
}

JsonRecord& JsonRecord::Null(const char* name)
{
    Name(name);
    m_text += "null";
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

JsonRecord& JsonRecord::Counts(const char* name, const std::vector<uint64_t>& values)
{
    Name(name);
    m_text += '[';
    for (size_t i = 0; i < values.size(); ++i)
        m_text += (i != 0 ? ", " : "") + std::to_string(values[i]);
    m_text += ']';
    return *this;
}

JsonRecord& JsonRecord::Numbers(const char* name, const std::vector<std::string>& numbers)
{
    Name(name);
    m_text += '[';
    for (size_t i = 0; i < numbers.size(); ++i)
        m_text += (i != 0 ? ", " : "") + numbers[i];
    m_text += ']';
    return *this;
}

std::string JsonRecord::Line() const
{
    // m_text stays open, so Line can be called more than once and gives the same line each time.
    return m_text + "}\n";
}

bool JsonLinesFile::Open(const std::string& path, std::string& error)
{
    // Non-blocking, so that a FIFO put there after the command line was
    // checked cannot hold the bench up; then as an ordinary stream.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    // If the descriptor opened but clearing O_NONBLOCK fails, it is closed below before the method
    // returns false.
    if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    {
        // The reason is read before close, so errno still describes the call that failed.
        error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // Once fdopen succeeds, the FILE owns the descriptor and Closer's fclose releases both; on
    // failure the descriptor is still this method's to close.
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
    // With no file opened, Write does nothing and m_failed stays false, so Good reports true.
    if (!m_file)
        return;
    // The line is formatted before the lock is taken, so the critical section covers only the
    // write and the flush.
    const std::string line = record.Line();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A short write or a failed flush sets m_failed, and nothing ever clears it.
    if (std::fwrite(line.data(), 1, line.size(), m_file.get()) != line.size() || std::fflush(m_file.get()) != 0)
        m_failed = true;
}

bool JsonLinesFile::Good()
{
    // Taken under the lock because worker threads may be setting m_failed in Write at the same
    // time.
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_failed;
}
