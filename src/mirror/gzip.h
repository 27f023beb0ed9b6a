// Unpacks a downloaded ".gz" file beside itself: every gzip member is
// decompressed with zlib into the file of the same name without ".gz", and
// the compressed file is removed as soon as its header has checked out. Local files are reached only through
// platform/fs.h; memory use is two fixed 32 KiB buffers whatever the size.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/fs.h"

// How far unpacking one file got.
struct UnGzipOutcome {
  // src could be read and began with a valid gzip header, so dst was (or
  // was meant to be) created and src is spent whatever happened later.
  bool HeaderOk = false;
  // src was removed right after its header checked out (when asked to).
  bool SrcRemoved = false;
  // Ok only when every member decoded and passed its CRC-32 and length
  // check, only end of file followed, and dst was written and closed.
  Status Outcome;
};

// What becomes of src once its header has checked out.
enum class SpentSource {
  Keep,
  // Removed at once, before dst is created, while it stays open for reading
  // (POSIX unlinks an open file; on Windows it is opened with
  // FILE_SHARE_DELETE). A process killed while unpacking then leaves no
  // complete ".gz" beside a short output, which the next run would take for
  // done, since its size matches the remote one.
  RemoveAtOnce,
};

// Decompresses the gzip file `src`, one member or several in a row, into
// `dst`, created or truncated. Nothing is created when src cannot be opened
// or its header is bad or cut short. A fault later on (broken data, failed
// check, bytes after the last member, a read or write error) leaves dst with
// everything decoded up to that point. Both files are closed on return, dst
// first; src is removed only with SpentSource::RemoveAtOnce. dst is opened
// with `open` (createOrTruncate when empty).
UnGzipOutcome unGzipFile(const std::string& src, const std::string& dst, SpentSource spent = SpentSource::Keep,
                         const OpenOutput& open = {});

// True when `path` ends in ".gz" in any mix of letter case.
bool hasGzSuffix(const std::string& path);

// Unpacks `src`, a path ending in ".gz" in any letter case, into the same
// path without those three characters; src is removed as soon as its
// header has checked out (and once more at the end, should that have
// failed). Failures are dropped: the next run downloads and unpacks it again.
// A src not ending in ".gz" is left alone. Safe on any thread, one call per
// file at a time. The output is opened with `open`, as in unGzipFile.
void doUnGzip(const std::string& src, const OpenOutput& open = {});
