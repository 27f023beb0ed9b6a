// Replacing a small file whole, so that a reader sees the old content or
// the new one and never a part: written to "<path>.tmp" beside it, then
// renamed over it.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

// Readable by everyone (mode 0644 whatever the umask: a collector running
// under another account reads it). On failure the old file stays and the
// temporary one is removed.
Status replaceFile(const std::string& path, std::string_view data);
