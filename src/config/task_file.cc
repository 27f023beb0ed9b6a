#include "config/task_file.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "common/unicode.h"
#include "config/interval.h"
#include "platform/console.h"
#include "platform/fs.h"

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
// reading for good.
struct LineReader {
  File* F = nullptr;
  std::string Buf = std::string(kFirstBuffer, '\0');
  size_t Start = 0;  // unread data is Buf[Start, End)
  size_t End = 0;
  bool Done = false;  // nothing more comes from the file
};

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
    Result<size_t> n = readSome(*r.F, r.Buf.data() + r.End, r.Buf.size() - r.End);
    if (!n.ok() || *n == 0) {
      r.Done = true;  // a read error ends the file as its end would
      continue;
    }
    r.End += *n;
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
