#include "bench/report/output_files.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/wide_text.h"

namespace {

// Whether the path names something other than a regular file (a FIFO, a
// device, a directory); a path that names nothing yet does not.
bool NamesOtherThanRegularFile(const std::wstring& path)
{
    struct stat status {};
    return ::stat(platform::NarrowLossless(path).c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

// The file a path names: an existing one by its device and inode; one not
// made yet by its directory's and its own name within it, so that "x" and
// "./x" are one file before either exists.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    std::string leaf;  // empty for an existing file
    bool known = false;

    bool operator==(const FileIdentity& other) const
    {
        return known && other.known && device == other.device && inode == other.inode && leaf == other.leaf;
    }
};

FileIdentity IdentifyFile(const std::wstring& path)
{
    const std::filesystem::path narrow = platform::NarrowLossless(path);
    struct stat status {};
    if (::stat(narrow.c_str(), &status) == 0)
        return {status.st_dev, status.st_ino, "", true};
    const std::filesystem::path directory = narrow.has_parent_path() ? narrow.parent_path() : ".";
    if (::stat(directory.c_str(), &status) != 0)
        return {};
    return {status.st_dev, status.st_ino, narrow.filename().string(), true};
}

}  // namespace

// Whether two paths name the same file, made yet or not.
bool SameFile(const std::wstring& a, const std::wstring& b)
{
    return IdentifyFile(a) == IdentifyFile(b);
}

// What the bench writes lands on `path` whatever it names: an input (a
// stream or the --reference list), under any of its names, would be lost,
// and a FIFO or a device would block or swallow it.
std::string RefuseOutput(const char* option, const std::wstring& path, const Options& options)
{
    const std::string narrow = platform::NarrowLossless(path);
    for (const std::wstring& stream : options.streams)
        if (SameFile(path, stream))
            return std::string(option) + " would overwrite the input stream " + narrow;
    if (!options.referencePath.empty() && SameFile(path, options.referencePath))
        return std::string(option) + " would overwrite the --reference list " + narrow;
    if (NamesOtherThanRegularFile(path))
        return std::string(option) + " needs a regular file; " + narrow + " is not one";
    return "";
}

