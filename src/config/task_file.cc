#include "config/task_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "common/unicode.h"
#include "config/interval.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/utf16.h"

const std::string_view kDefaultTaskFile =
    "# 任务名 | 主机:端口 | 用户 | 密码 | 远程目录 | 本地目录 | 间隔 | 自动解压gz(true/false)\n"
    "数据下载 | example.com:22 | username | changeme | /remote/data | C:\\Local\\Data | 12h | true\n";

namespace {

constexpr const char* kTaskFileName = "tasks.txt";
constexpr size_t kFirstBuffer = 4096;
// A line must fit in the largest buffer together with its line feed, so
// 65535 bytes is the longest line that can be read.
constexpr size_t kMaxBuffer = 65536;

// Lines of an open file, read through a buffer that grows by doubling. A
// line with no line feed within a full buffer of kMaxBuffer bytes ends the
// reading for good. A file with a UTF-16 mark is decoded as it is read, so
// lines and their limit are the same in UTF-8 bytes whatever the file's
// encoding.
struct LineReader {
  File* F = nullptr;
  std::string Buf = std::string(kFirstBuffer, '\0');
  size_t Start = 0;  // unread data is Buf[Start, End)
  size_t End = 0;
  bool Done = false;  // nothing more comes from the file
  bool Utf16 = false;
  Utf16Reader Decoder;
  std::string Decoded;  // decoded, not yet in Buf: Decoded[DecodedAt, end)
  size_t DecodedAt = 0;
  bool RawDone = false;  // the file itself has given all it had
};

// The file's next bytes as UTF-8. A read error ends the file as its end
// would.
size_t readText(LineReader& r, char* dst, size_t cap) {
  if (!r.Utf16) {
    Result<size_t> n = readSome(*r.F, dst, cap);
    return n.ok() ? *n : 0;
  }
  while (r.DecodedAt == r.Decoded.size()) {
    if (r.RawDone) return 0;
    char raw[8192];
    Result<size_t> n = readSome(*r.F, raw, sizeof raw);
    r.RawDone = !n.ok() || *n == 0;
    r.Decoded.clear();
    r.DecodedAt = 0;
    appendUtf8FromUtf16(r.Decoder, std::string_view(raw, r.RawDone ? 0 : *n), r.RawDone, r.Decoded);
  }
  size_t k = std::min(cap, r.Decoded.size() - r.DecodedAt);
  std::memcpy(dst, r.Decoded.data() + r.DecodedAt, k);
  r.DecodedAt += k;
  return k;
}

// Reads the file's first bytes and, when they are a UTF-16 mark, turns
// the reader to decoding what follows it.
void startReading(LineReader& r) {
  while (r.End < 2) {
    size_t n = readText(r, r.Buf.data() + r.End, r.Buf.size() - r.End);
    if (n == 0) {
      r.Done = true;
      return;
    }
    r.End += n;
  }
  Utf16Order order = utf16Mark(std::string_view(r.Buf.data(), r.End));
  if (order == Utf16Order::None) return;
  r.Utf16 = true;
  r.Decoder.Order = order;
  appendUtf8FromUtf16(r.Decoder, std::string_view(r.Buf.data() + 2, r.End - 2), false, r.Decoded);
  r.End = 0;
}

// Gives the next line without its line feed and a carriage return before
// it; the view lasts until the next call. False at the end.
bool nextLine(LineReader& r, std::string_view* line) {
  for (;;) {
    std::string_view data(r.Buf.data() + r.Start, r.End - r.Start);
    size_t lf = data.find('\n');
    if (lf != std::string_view::npos) {
      std::string_view l = data.substr(0, lf);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      r.Start += lf + 1;
      *line = l;
      return true;
    }
    if (r.Done) {
      if (data.empty()) return false;
      r.Start = r.End;
      *line = data;
      return true;
    }
    if (r.Start > 0) {
      std::copy(r.Buf.begin() + static_cast<std::ptrdiff_t>(r.Start),
                r.Buf.begin() + static_cast<std::ptrdiff_t>(r.End), r.Buf.begin());
      r.End -= r.Start;
      r.Start = 0;
    }
    if (r.End == r.Buf.size()) {
      if (r.Buf.size() >= kMaxBuffer) {
        // Too long: this line and the rest of the file are dropped.
        r.Done = true;
        r.End = 0;
        return false;
      }
      r.Buf.resize(std::min(r.Buf.size() * 2, kMaxBuffer));
    }
    size_t n = readText(r, r.Buf.data() + r.End, r.Buf.size() - r.End);
    if (n == 0) {
      r.Done = true;
      continue;
    }
    r.End += n;
  }
}

// The task on one line, or nothing for a blank line, a comment or a line
// with fewer than eight fields (counted in `report`, with an interval not
// understood).
std::optional<Task> parseLine(std::string_view line, TaskFileReport& report) {
  line = trimSpace(line);
  if (line.empty() || line[0] == '#') return std::nullopt;
  std::string_view f[8];
  size_t count = 0;
  while (count < 8) {
    size_t bar = line.find('|');
    f[count++] = trimSpace(line.substr(0, bar));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  if (count < 8) {
    ++report.MalformedLines;
    return std::nullopt;
  }
  Task t;
  t.Name = f[0];
  t.Host = f[1];
  t.User = f[2];
  t.Pass = f[3];
  t.RemoteDir = f[4];
  t.LocalDir = f[5];
  std::optional<int64_t> interval = readInterval(f[6]);
  if (!interval) ++report.UnreadIntervals;
  t.Interval = interval.value_or(0);
  t.UnGzip = f[7] == "true";
  return t;
}

}  // namespace

void ensureConfigAt(const std::string& path) {
  Result<PathInfo> info = statPath(path);
  if (!info.ok() || info->Exists) return;  // only a file known to be missing is written
  // A failed write leaves no file; the reader then finds no tasks.
  (void)writeNewFile(path, kDefaultTaskFile);
  consoleWrite("[Init] 已生成默认配置 tasks.txt。\n");
}

void ensureConfig() { ensureConfigAt(kTaskFileName); }

std::vector<Task> parseTasksFrom(const std::string& path, TaskFileReport* report) {
  TaskFileReport ignored;
  TaskFileReport& counts = report ? *report : ignored;
  counts = {};
  std::vector<Task> tasks;
  Result<File> f = openForRead(path);
  if (!f.ok()) return tasks;
  LineReader r;
  r.F = &*f;
  startReading(r);
  std::string_view line;
  for (bool first = true; nextLine(r, &line); first = false) {
    // A mark from the editor is not part of the first line: with it, the
    // format comment would be a task that fails every run.
    if (first) line = withoutUtf8Bom(line);
    if (std::optional<Task> t = parseLine(line, counts)) tasks.push_back(std::move(*t));
  }
  return tasks;
}

std::vector<Task> parseTasks(TaskFileReport* report) { return parseTasksFrom(kTaskFileName, report); }
