// Lexical path joins for the mirror walk: a directory and a name become one
// cleaned path, without asking the file system. The Windows form is plain
// text processing, so it is built and tested on every platform.
#pragma once

#include <string>
#include <string_view>

// Joins `dir` and `name` in Windows syntax, where "/" and "\" both separate:
// after an empty `dir` the name stands alone, after a separator or a ":"
// nothing is inserted, otherwise one "\". The result is then cleaned (runs
// of separators, "." and ".." elements, a trailing separator) with a leading
// drive "X:", UNC "\\host\share" or device prefix "\\.\", "\\?\", "\??\"
// kept as written, and every "/" becomes "\". Both empty give "".
std::string joinWindowsPath(std::string_view dir, std::string_view name);

// The same join for a remote SFTP path: joinWindowsPath with every "\"
// turned into "/".
std::string joinRemotePath(std::string_view dir, std::string_view name);

// The same join and cleaning in POSIX syntax: "/" is the only separator,
// there are no volume names, and "\" is an ordinary byte.
std::string joinPosixPath(std::string_view dir, std::string_view name);

// The join for paths on this machine: joinWindowsPath on Windows,
// joinPosixPath elsewhere.
std::string joinLocalPath(std::string_view dir, std::string_view name);

// The same joins for a walk that adds one entry name at a time to a folder
// it joined before: `dir` is a result of the matching join above (or of the
// join of a folder with ""), `name` one element without "/" or "\", not
// "." or "..". The result is the join's, mostly by a plain append: a
// listing's entries then cost no cleaning of the whole path each.
std::string appendRemoteName(std::string_view dir, std::string_view name);
std::string appendLocalName(std::string_view dir, std::string_view name);

// Whether Windows can store a file or directory of this name (one path
// element, UTF-8): false for the empty name, any ':' (an alternate data
// stream), '/' or '\', any of < > " | ? *, control characters 1 to 31 (and
// NUL), a name ending in '.' or ' ', and the reserved device names CON, PRN,
// AUX, NUL, COM1-COM9 and LPT1-LPT9 (also with the superscript digits ¹ ² ³)
// in any letter case, alone or followed by blanks, dots or an extension
// ("nul.txt", "Com1 .log"). Plain text processing, built everywhere.
bool windowsNameStorable(std::string_view name);

// Whether the local file system can store this name as far as the name
// alone tells: windowsNameStorable on Windows, always true elsewhere.
bool localNameStorable(std::string_view name);
