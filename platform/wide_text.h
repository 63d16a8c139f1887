#pragma once

#include <string>

namespace platform {

// Linux hands programs arguments and file names as bytes. These two turn
// them into wide text and back without loss: UTF-8 sequences become their
// code points, and every byte that is not part of a valid sequence becomes
// U+DC80..U+DCFF (a lone low surrogate, which valid UTF-8 never yields), so
// that NarrowLossless(WidenLossless(b)) == b for every byte string b.
std::wstring WidenLossless(const std::string& bytes);
std::string NarrowLossless(const std::wstring& wide);

}  // namespace platform
