// Unpacks a downloaded ".gz" file beside itself: every gzip member is
// decompressed with zlib into the file of the same name without ".gz", and
// the compressed file is then removed. Local files are reached only through
// platform/fs.h; memory use is two fixed 32 KiB buffers whatever the size.
#pragma once

#include <string>

#include "common/result.h"

// How far unpacking one file got.
struct UnGzipOutcome {
  // src could be read and began with a valid gzip header, so dst was (or
  // was meant to be) created and src is spent whatever happened later.
  bool HeaderOk = false;
  // Ok only when every member decoded and passed its CRC-32 and length
  // check, only end of file followed, and dst was written and closed.
  Status Outcome;
};

// Decompresses the gzip file `src`, one member or several in a row, into
// `dst`, created or truncated. Nothing is created when src cannot be opened
// or its header is bad or cut short. A fault later on (broken data, failed
// check, bytes after the last member, a read or write error) leaves dst with
// everything decoded up to that point. Both files are closed on return, dst
// first; src is never removed here.
UnGzipOutcome unGzipFile(const std::string& src, const std::string& dst);

// True when `path` ends in ".gz" in any mix of letter case.
bool hasGzSuffix(const std::string& path);

// Unpacks `src`, a path ending in ".gz" in any letter case, into the same
// path without those three characters, then removes src if its header was
// good. Failures are dropped: the next run downloads and unpacks it again.
// A src not ending in ".gz" is left alone. Safe on any thread, one call per
// file at a time.
void doUnGzip(const std::string& src);
