// Extended-length forms of Windows paths. The plain Win32 file calls refuse
// paths near MAX_PATH (directories already at 248), so long paths go to them
// as "\\?\C:\..." or "\\?\UNC\server\share\...". Text processing only, built
// and tested on every platform; the Windows file layer feeds it the output
// of GetFullPathNameW.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// From this many bytes of UTF-8 on, a full path goes out in extended form.
inline constexpr size_t kExtendedLengthFrom = 248;

// True for "\\?\", "\\.\" and "\??\" paths: the system takes these as they
// are, so they are never rewritten.
bool isDevicePath(std::u16string_view path);

// The form of a full path (drive or UNC, "\" separators, as GetFullPathNameW
// returns it) for the wide file calls: unchanged when shorter than
// kExtendedLengthFrom bytes in UTF-8 or already a device path; otherwise
// "\\?\" in front of a drive path, "\\?\UNC\server\share\..." for a UNC
// path. Anything else is returned unchanged.
std::u16string extendedLengthPath(std::u16string_view full);

// The directory that holds the last element of a full path, in the same
// form (plain or extended), trailing separators ignored; empty for a root
// ("C:\", "\\server\share", "\\?\C:\", "\\?\UNC\server\share") or a path
// without one.
std::u16string parentPath(std::u16string_view full);
