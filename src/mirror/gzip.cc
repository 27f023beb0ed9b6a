// gzip unpacking with zlib. zlib checks the first member's header itself;
// inflateGetHeader tells us when the header is complete and good, and only
// then is the output file created, so a file that is not gzip leaves nothing
// behind. Later members are handled by resetting the stream at each end.
#include "mirror/gzip.h"

#include <zlib.h>

#include <memory>
#include <vector>

#include "platform/fs.h"

namespace {

// Every read and write is at most one piece; the two buffers are all the
// memory unpacking needs.
constexpr size_t kPiece = 32768;

// 16 + 15: a gzip wrapper, not zlib's own, around a 32 KiB window.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

// zlib's state points back at its z_stream, so the stream lives on the heap
// and only the pointer moves.
struct EndInflate {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};
using Inflater = std::unique_ptr<z_stream, EndInflate>;

std::string zlibText(const z_stream& z, int rc) {
  return z.msg != nullptr ? z.msg : zError(rc);
}

Result<Inflater> startInflate(gz_header* head) {
  auto z = std::make_unique<z_stream>();  // zeroed: zlib's own allocator
  int rc = inflateInit2(z.get(), kGzipWindowBits);
  if (rc != Z_OK) return makeError("start zlib: " + zlibText(*z, rc));
  Inflater inf(z.release());
  rc = inflateGetHeader(inf.get(), head);
  if (rc != Z_OK) return makeError("start zlib: " + zlibText(*inf, rc));
  return inf;
}

}  // namespace

bool hasGzSuffix(const std::string& path) {
  size_t n = path.size();
  return n >= 3 && path[n - 3] == '.' && (path[n - 2] == 'g' || path[n - 2] == 'G') &&
         (path[n - 1] == 'z' || path[n - 1] == 'Z');
}

UnGzipOutcome unGzipFile(const std::string& src, const std::string& dst, SpentSource spent, const OpenOutput& open) {
  const std::string ctx = "unpack " + src;
  Result<File> in = openForRead(src);
  if (!in.ok()) return {false, false, wrapError(ctx, in.error())};
  gz_header head{};  // name, extra and comment pointers null: skipped, not kept
  Result<Inflater> inf = startInflate(&head);
  if (!inf.ok()) return {false, false, wrapError(ctx, inf.error())};

  z_stream& z = **inf;
  std::vector<char> inBuf(kPiece);
  std::vector<char> outBuf(kPiece);
  File out;  // opened once the header is known good; closes before inf and in
  bool removed = false;
  auto fail = [&](const std::string& why) {
    return UnGzipOutcome{head.done == 1, removed, makeError(ctx + ": " + why)};
  };

  int member = 1;
  bool inMember = false;  // bytes of the current member have gone into zlib
  bool outFull = false;   // zlib may still hold output it had no room for
  for (;;) {
    if (z.avail_in == 0 && !outFull) {
      Result<size_t> n = readSome(*in, inBuf.data(), kPiece);
      if (!n.ok()) return fail(n.error().Message);
      if (*n == 0) break;
      z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
      z.avail_in = static_cast<uInt>(*n);
    }
    if (z.avail_in > 0) inMember = true;
    z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
    z.avail_out = static_cast<uInt>(kPiece);
    int rc = inflate(&z, Z_NO_FLUSH);
    std::string zmsg = zlibText(z, rc);  // before a reset clears it
    bool zfailed = rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR;

    if (!out.isOpen()) {
      if (head.done != 1) {
        if (zfailed) return fail("bad gzip header: " + zmsg);
        continue;
      }
      // src is spent from here on; gone at once, it cannot outlive a kill
      // in the middle as a complete file beside a short output.
      if (spent == SpentSource::RemoveAtOnce) removed = removeFile(src).ok();
      Result<File> created = open ? open(dst) : createOrTruncate(dst);
      if (!created.ok()) return fail(created.error().Message);
      out = std::move(*created);
    }
    // Written before looking at rc, so a failed trailer check still leaves
    // the member's data in dst.
    Status w = writeAll(out, outBuf.data(), kPiece - z.avail_out);
    if (!w.ok()) return fail(w.error().Message);
    outFull = z.avail_out == 0;

    if (rc == Z_STREAM_END) {
      // Whatever follows must be another whole member; zeros or junk fail
      // its header check.
      inflateReset(&z);
      ++member;
      inMember = false;
      outFull = false;
      continue;
    }
    if (zfailed) return fail("member " + std::to_string(member) + ": " + zmsg);
  }

  if (!out.isOpen()) return fail("truncated gzip header");
  if (inMember) return fail("member " + std::to_string(member) + ": unexpected end of file");
  Status c = out.close();
  if (!c.ok()) return fail(c.error().Message);
  return {true, removed, okStatus()};
}

void doUnGzip(const std::string& src, const OpenOutput& open) {
  // The walk only passes ".gz" paths; anything else would make dst a
  // truncated name of an unrelated file, or src itself.
  if (!hasGzSuffix(src)) return;
  std::string dst = src.substr(0, src.size() - 3);
  UnGzipOutcome r = unGzipFile(src, dst, SpentSource::RemoveAtOnce, open);
  // A stream that broke off or failed a check is not looked at: dst keeps
  // what was decoded, and src is gone so the next run fetches it again.
  if (!r.HeaderOk || r.SrcRemoved) return;  // not gzip at all: left as it was downloaded
  (void)removeFile(src);  // a leftover is fetched and unpacked again next run
}
