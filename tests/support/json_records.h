#pragma once

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// The records of one type in a JSON Lines text as the bench writes them
// (flat objects), each field's value as its text: strings keep their
// quotes, lists their brackets.
inline std::vector<std::map<std::string, std::string>> JsonRecords(const std::string& jsonLines,
                                                                   const std::string& type)
{
    std::vector<std::map<std::string, std::string>> records;
    const std::regex field(R"re("([a-z_]+)": ("(?:[^"\\]|\\.)*"|\[[^\]]*\]|[^,}]+))re");
    std::istringstream lines(jsonLines);
    std::string line;
    while (std::getline(lines, line))
    {
        std::map<std::string, std::string> record;
        for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it)
            record[(*it)[1]] = (*it)[2];
        if (record["type"] == "\"" + type + "\"")
            records.push_back(record);
    }
    return records;
}

// The type of the last record, without its quotes; empty for none.
inline std::string LastRecordType(const std::string& jsonLines)
{
    const size_t end = jsonLines.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    const size_t begin = jsonLines.rfind('\n', end);
    const std::string line = jsonLines.substr(begin == std::string::npos ? 0 : begin + 1, end + 1);
    const std::smatch found = [&line] {
        std::smatch match;
        std::regex_search(line, match, std::regex(R"re(^\{"type": "([a-z_]+)")re"));
        return match;
    }();
    return found.empty() ? "" : found[1].str();
}

}  // namespace testing_support
