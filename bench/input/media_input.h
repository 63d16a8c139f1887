#pragma once

#include <functional>
#include <optional>
#include <string>

// The files users bring: a raw H.264 elementary stream is decoded as it is;
// the H.264 video of a container libavformat opens (MP4, MKV, MOV, MPEG-TS)
// is extracted once into a private raw Annex B copy; anything the runtime
// cannot decode is refused before any decode, saying what it is.

struct PreparedInput
{
    std::string named;       // the file as the user named it
    std::string decodePath;  // the raw Annex B stream to decode: `named` or the copy
    std::string note;        // one line saying a copy was made; empty for a raw stream
};

// A private folder for extracted copies, removed with everything in it when
// the bench ends.
class ScratchFolder
{
public:
    ScratchFolder() = default;
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The folder's path, made on first use; empty with `error` set when it
    // cannot be made.
    const std::string& Path(std::string& error);

private:
    std::string m_path;
};

// Removes every scratch folder still in place, for an exit that cannot run
// their destructors (a stalled pipeline's thread is never joined).
void RemoveScratchFoldersNow();

// Answers the input ready to decode, or nothing with `refusal` saying what
// the file holds and what to do instead. `copyName` names the copy inside
// `scratch` (distinct for each input of a run); `stopAsked` is asked between
// packets of an extraction, which a long recording makes long.
std::optional<PreparedInput> PrepareInput(const std::string& path, ScratchFolder& scratch,
                                          const std::string& copyName, const std::function<bool()>& stopAsked,
                                          std::string& refusal);
