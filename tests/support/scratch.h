#pragma once

// Where tests keep files, and whole-file reads and writes. Every scratch
// place belongs to one process: ctest runs the one-CPU twins beside the
// originals, so a name derived from the test alone would be shared by two
// processes running the same test.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A directory of this process's own, made at the first call and removed with
// everything in it when the process exits.
const std::string& ProcessScratchDir();

// The running test's own directory inside ProcessScratchDir (made at the
// first call, named after the test's suite and name, parameter included),
// for files the test keeps for its whole run.
std::string TestScratchDir();

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);
// Copies a file, leaving the copy writable by its owner (the stream files
// are held for update).
void CopyFile(const std::string& from, const std::string& to);

}  // namespace testing_support
