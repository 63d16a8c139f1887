#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One JSON object on one line: {"type": ..., then the fields in the order
// they were added}. Numbers arrive as the text the bench prints, so that
// the record holds the very figure a reader of the console sees.
class JsonRecord
{
public:
    explicit JsonRecord(const char* type);
    JsonRecord& Text(const char* name, const std::string& value);
    JsonRecord& Count(const char* name, uint64_t value);
    // `number`: a decimal number as Fixed or Shortest writes it.
    JsonRecord& Number(const char* name, const std::string& number);
    JsonRecord& Flag(const char* name, bool value);
    // A value that is neither: JSON's null.
    JsonRecord& Null(const char* name);
    JsonRecord& Texts(const char* name, const std::vector<std::string>& values);
    JsonRecord& Counts(const char* name, const std::vector<uint64_t>& values);
    // Each as Number takes it.
    JsonRecord& Numbers(const char* name, const std::vector<std::string>& numbers);
    // The object and its newline.
    std::string Line() const;

private:
    void Name(const char* name);
    std::string m_text;
};

// A file of JSON Lines, written a line at a time and flushed, so that a
// reader following the file as it grows never sees half a record. Workers
// write to it too (their error lines), under its mutex.
class JsonLinesFile
{
public:
    // Answers false with the system's reason in `error`.
    bool Open(const std::string& path, std::string& error);
    void Write(const JsonRecord& record);
    // Every line so far reached the file.
    bool Good();

private:
    struct Closer
    {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::mutex m_mutex;
    std::unique_ptr<std::FILE, Closer> m_file;
    bool m_failed = false;
};
