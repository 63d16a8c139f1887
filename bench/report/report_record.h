#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bench/report/json_lines.h"

// One thing the report says: its figures, each formatted once as it is
// added, and the console lines made from those very texts. The console
// writer shows the lines, the JSON Lines writer the figures.
class ReportRecord
{
public:
    // `type` null: console lines alone, no JSON record.
    explicit ReportRecord(const char* type);

    // Each adds a field and answers the figure's text, for the lines.
    std::string Count(const char* name, uint64_t value);
    std::string Fixed(const char* name, double value, int decimals);
    std::string Shortest(const char* name, double value);
    // `number`: already written as Fixed or Shortest writes it.
    std::string Number(const char* name, const std::string& number);
    std::string Text(const char* name, const std::string& value);
    void Flag(const char* name, bool value);
    void Null(const char* name);
    void Texts(const char* name, const std::vector<std::string>& values);
    void Counts(const char* name, const std::vector<uint64_t>& values);
    void Numbers(const char* name, const std::vector<std::string>& numbers);

    // Lines for the console, each ending with its newline.
    void Say(const std::string& lines) { m_lines += lines; }
    // A record of its own, written before this one in JSON, its lines shown
    // here among this one's.
    void Nest(ReportRecord child);

    const std::string& Lines() const { return m_lines; }

private:
    friend class JsonLinesWriter;
    std::unique_ptr<JsonRecord> m_json;
    std::string m_lines;
    std::vector<ReportRecord> m_nested;
};

// The console's half of the report.
class ConsoleWriter
{
public:
    explicit ConsoleWriter(std::ostream& console) : m_console(console) {}
    void Write(const ReportRecord& record);

private:
    std::ostream& m_console;
};

// The --json file's half: each record a line. `file` may be null: no file.
class JsonLinesWriter
{
public:
    explicit JsonLinesWriter(JsonLinesFile* file) : m_file(file) {}
    void Write(const ReportRecord& record);
    // Every record reached the file (true without one).
    bool Good() const { return !m_file || m_file->Good(); }

private:
    JsonLinesFile* m_file;
};
