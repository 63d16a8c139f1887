/*
 * Each field adder writes into the JSON record only when the record was made with a type, and
 * returns the same formatted text for the caller's console lines, so the console and the file show
 * one formatting of each figure. Nest folds a child's console lines into the parent's at the
 * moment of nesting. The JSON writer walks nested children depth first, each before its parent's
 * own record, while the console writer shows the accumulated lines once.
 */
#include "bench/report/report_record.h"

#include "bench/report/number_text.h"

ReportRecord::ReportRecord(const char* type)
{
    if (type)
        m_json = std::make_unique<JsonRecord>(type);
}

std::string ReportRecord::Count(const char* name, uint64_t value)
{
    if (m_json)
        m_json->Count(name, value);
    return std::to_string(value);
}

std::string ReportRecord::Fixed(const char* name, double value, int decimals)
{
    // The global Fixed formatter, not this member of the same name, makes the text; Number then
    // records it.
    return Number(name, ::Fixed(value, decimals));
}

std::string ReportRecord::Shortest(const char* name, double value)
{
    return Number(name, ::Shortest(value));
}

std::string ReportRecord::Number(const char* name, const std::string& number)
{
    if (m_json)
        m_json->Number(name, number);
    return number;
}

std::string ReportRecord::Text(const char* name, const std::string& value)
{
    if (m_json)
        m_json->Text(name, value);
    return value;
}

void ReportRecord::Flag(const char* name, bool value)
{
    if (m_json)
        m_json->Flag(name, value);
}

void ReportRecord::Null(const char* name)
{
    if (m_json)
        m_json->Null(name);
}

void ReportRecord::Texts(const char* name, const std::vector<std::string>& values)
{
    if (m_json)
        m_json->Texts(name, values);
}

void ReportRecord::Counts(const char* name, const std::vector<uint64_t>& values)
{
    if (m_json)
        m_json->Counts(name, values);
}

void ReportRecord::Numbers(const char* name, const std::vector<std::string>& numbers)
{
    if (m_json)
        m_json->Numbers(name, numbers);
}

void ReportRecord::Nest(ReportRecord child)
{
    // The child's lines are appended now, so they follow whatever the parent said before nesting
    // and precede what it says after.
    m_lines += child.m_lines;
    m_nested.push_back(std::move(child));
}

void ConsoleWriter::Write(const ReportRecord& record)
{
    if (!record.Lines().empty())
        m_console << record.Lines() << std::flush;
}

void JsonLinesWriter::Write(const ReportRecord& record)
{
    // Without a file nothing is written, nested children included.
    if (!m_file)
        return;
    // Recursion puts each child's record, and its own children's, in the file before this record.
    for (const ReportRecord& child : record.m_nested)
        Write(child);
    if (record.m_json)
        m_file->Write(*record.m_json);
}
