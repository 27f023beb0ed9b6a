/*
 * Checks the task file reader and the first-start writer on real files in temporary directories.
 * For the reader, a text is written byte for byte, parsed, and its tasks flattened to strings, so
 * that a table row compares the whole result at once. For the writer, standard output is captured
 * around the call, because the notice is checked as well as the file. The last test changes the
 * working directory of the whole process, so it must not run beside other threads that use
 * relative paths.
 */
#include "config/task_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/utf16.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory under the system's temporary folder, removed with
// everything in it at the end of the test.
struct TempDir {
  fs::path Path;
  // create_directory returns false for a name already there, so a directory left by another run is
  // not taken over; the loop then tries another random name, up to 100 times.
  TempDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    std::random_device rd;
    for (int i = 0; i < 100 && Path.empty(); ++i) {
      fs::path p = base / ("pelmo-task-file-" + std::to_string(rd()));
      if (fs::create_directory(p, ec)) Path = p;
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  std::string file(const std::string& name) const { return (Path / name).string(); }
};

// Binary mode, since a text stream on Windows would write "\n" as "\r\n" and change the line ends
// and lengths under test. The stream closes on return, so the data is in the file before the
// reader opens it.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One task per string, its fields joined by "|" (which no field can hold).
std::vector<std::string> describe(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const Task& t : tasks) {
    // The interval is printed in nanoseconds and the flag as parsed, not as spelled: "1h" comes
    // back as 3600000000000, and a flag of "yes" as false.
    out.push_back(t.Name + "|" + t.Host + "|" + t.User + "|" + t.Pass + "|" + t.RemoteDir + "|" +
                  t.LocalDir + "|" + std::to_string(t.Interval) + "|" +
                  (t.UnGzip ? "true" : "false"));
  }
  return out;
}

std::vector<std::string> parseText(const std::string& text) {
  TempDir dir;
  std::string path = dir.file("tasks.txt");
  writeFile(path, text);
  return describe(parseTasksFrom(path));
}

constexpr const char* kTask = "a|h:22|u|p|/r|/l|1h|true";
constexpr const char* kTaskWant = "a|h:22|u|p|/r|/l|3600000000000|true";

// A task line of exactly `len` bytes before its line end, the padding in
// its name.
std::string lineOf(size_t len, const std::string& tail = "|h:22|u|p|/r|/l|1h|true") {
  // `len` must be at least tail.size(), or the subtraction wraps around. The default tail has 23
  // bytes, so lineOf(65535) starts with 65512 letters.
  return std::string(len - tail.size(), 'n') + tail;
}

// `utf8` as Windows PowerShell 5.1's > writes it: a mark, then UTF-16.
std::string utf16(const std::string& utf8, bool big) {
  std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : utf8ToUtf16(utf8)) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    // The braces make a string of two characters; parentheses would mean a count and a character.
    // Zero bytes survive, as they must: 'a' in little-endian order is 61 00.
    out += big ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

}  // namespace

// Seven bars are enough for a task, even with nothing between them: "|||||||" has eight empty
// fields, and the empty interval reads as 0. Splitting stops after the eighth field, so later ones
// are dropped. Trimming removes Unicode spaces such as U+3000 but not U+FEFF, so a mark that is
// not at the very start of the file stays in its field.
TEST(ParseTasks, Grammar) {
  // This line has eight fields, so it turns into a task once a mark that is not skipped stands
  // before its "#". Its interval is then 0, since "间隔" is not understood, and its flag false.
  const std::string comment =
      "# 任务名 | 主机:端口 | 用户 | 密码 | 远程目录 | 本地目录 | 间隔 | 自动解压gz(true/false)";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty file", "", {}},
      {"blank lines", "\n \n\t\r\n\xE3\x80\x80\n", {}},
      {"eight fields", "a|b|c|d|e|f|30m|false\n", {"a|b|c|d|e|f|1800000000000|false"}},
      {"seven fields", "a|b|c|d|e|f|30m\n", {}},
      {"nine fields", "a|b|c|d|e|f|30m|true|extra\n", {"a|b|c|d|e|f|1800000000000|true"}},
      {"trailing bar", "a|b|c|d|e|f|30m|true|\n", {"a|b|c|d|e|f|1800000000000|true"}},
      {"empty fields", "|||||||\n", {"||||||0|false"}},
      {"comment", "#a|b|c|d|e|f|1h|true\n", {}},
      {"indented comment", " \t# a|b|c|d|e|f|1h|true\n", {}},
      {"hash inside data", "a#1|#b|c|d#|e|f|1h|true\n", {"a#1|#b|c|d#|e|f|3600000000000|true"}},
      // The mark an editor puts first is skipped; one anywhere else is data.
      {"byte-order mark before the comment", "\xEF\xBB\xBF" + comment + "\n" + kTask + "\n", {kTaskWant}},
      {"byte-order mark before a task", "\xEF\xBB\xBF" + std::string(kTask) + "\r\n", {kTaskWant}},
      {"byte-order mark alone", "\xEF\xBB\xBF", {}},
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kTask) + "\n",
       {"\xEF\xBB\xBF" + std::string(kTaskWant)}},
      {"byte-order mark on the second line", comment + "\n\xEF\xBB\xBF" + comment + "\n",
       {"\xEF\xBB\xBF# 任务名|主机:端口|用户|密码|远程目录|本地目录|0|false"}},
      {"byte-order mark after blanks", " \xEF\xBB\xBF" + std::string(kTask) + "\n",
       {"\xEF\xBB\xBF" + std::string(kTaskWant)}},
      {"default comment", comment + "\n", {}},
      {"fields trimmed", "  a b \t|\th:22 | u | p | /r d | C:\\l | 1h30m |  true  \n",
       {"a b|h:22|u|p|/r d|C:\\l|5400000000000|true"}},
      {"multi-byte space trimmed",
       "\xE3\x80\x80名\xC2\xA0|\xE2\x80\x83h:22\xE2\x80\x83|u\xC2\x85|p|/r|/l|1h|\xE2\x80\xA8true\n",
       {"名|h:22|u|p|/r|/l|3600000000000|true"}},
      {"byte-order mark not trimmed", "a|b|c|d|e|f|1h|true\xEF\xBB\xBF\n",
       {"a|b|c|d|e|f|3600000000000|false"}},
      {"gzip flag spellings",
       "a|b|c|d|e|f|1h|True\n"
       "b|b|c|d|e|f|1h|TRUE\n"
       "c|b|c|d|e|f|1h|1\n"
       "d|b|c|d|e|f|1h|yes\n"
       "e|b|c|d|e|f|1h|true.\n"
       "f|b|c|d|e|f|1h|\n",
       {"a|b|c|d|e|f|3600000000000|false", "b|b|c|d|e|f|3600000000000|false",
        "c|b|c|d|e|f|3600000000000|false", "d|b|c|d|e|f|3600000000000|false",
        "e|b|c|d|e|f|3600000000000|false", "f|b|c|d|e|f|3600000000000|false"}},
      {"bad intervals",
       "a|b|c|d|e|f|12|true\n"
       "b|b|c|d|e|f|12 h|true\n"
       "c|b|c|d|e|f|1h 30m|true\n"
       "d|b|c|d|e|f|twelve|true\n"
       "e|b|c|d|e|f||true\n"
       "f|b|c|d|e|f|0|true\n"
       "g|b|c|d|e|f|-1h|true\n",
       {"a|b|c|d|e|f|0|true", "b|b|c|d|e|f|0|true", "c|b|c|d|e|f|0|true",
        "d|b|c|d|e|f|0|true", "e|b|c|d|e|f|0|true", "f|b|c|d|e|f|0|true",
        "g|b|c|d|e|f|-3600000000000|true"}},
      {"CR LF", "a|b|c|d|e|f|1h|true\r\nb|b|c|d|e|f|2h|true\r\n",
       {"a|b|c|d|e|f|3600000000000|true", "b|b|c|d|e|f|7200000000000|true"}},
      {"LF", "a|b|c|d|e|f|1h|true\nb|b|c|d|e|f|2h|true\n",
       {"a|b|c|d|e|f|3600000000000|true", "b|b|c|d|e|f|7200000000000|true"}},
      {"last line without LF", "a|b|c|d|e|f|1h|true\nb|b|c|d|e|f|2h|true",
       {"a|b|c|d|e|f|3600000000000|true", "b|b|c|d|e|f|7200000000000|true"}},
      {"last line ends in CR", "a|b|c|d|e|f|1h|true\r", {"a|b|c|d|e|f|3600000000000|true"}},
      {"CR inside a line", "a\rb|b|c|d|e|f|1h|true\n", {"a\rb|b|c|d|e|f|3600000000000|true"}},
      {"duplicates", std::string(kTask) + "\n" + kTask + "\n", {kTaskWant, kTaskWant}},
      {"comments between tasks",
       "# head\na|b|c|d|e|f|1h|true\n\n# middle\nb|b|c|d|e|f|2h|false\n#\n",
       {"a|b|c|d|e|f|3600000000000|true", "b|b|c|d|e|f|7200000000000|false"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseText(c.text), c.want) << c.what;
}

// The buffer's 65536 bytes must hold a line and its line feed. A last line of 65535 bytes leaves
// one byte free, so the next read can find the end and the line is given; one of 65536 fills the
// buffer, and the reader gives up first. Length is judged before content, so an over-long comment
// or blank line also loses the tasks below it.
TEST(ParseTasks, LineLimit) {
  const std::string atLimit = lineOf(65535);
  const std::string overLimit = lineOf(65536);
  const std::string atLimitCr = lineOf(65534, "|h:22|u|p|/r|/l|1h|true\r");
  const std::string want = std::string(65535 - 23, 'n') + "|h:22|u|p|/r|/l|3600000000000|true";
  const std::string wantCr = std::string(65534 - 24, 'n') + "|h:22|u|p|/r|/l|3600000000000|true";
  const std::string a = "a|b|c|d|e|f|1h|true\n";
  const std::string aWant = "a|b|c|d|e|f|3600000000000|true";
  const std::string b = "b|b|c|d|e|f|2h|true\n";
  const std::string bWant = "b|b|c|d|e|f|7200000000000|true";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"65535 bytes", atLimit + "\n", {want}},
      {"65535 bytes, CR counted", atLimitCr + "\n", {wantCr}},
      {"65536 bytes", overLimit + "\n", {}},
      {"65536 bytes with the CR", atLimit + "\r\n", {}},
      {"last line of 65535 bytes", atLimit, {want}},
      {"last line of 65536 bytes", overLimit, {}},
      {"65535 bytes between tasks", a + atLimit + "\n" + b, {aWant, want, bWant}},
      {"65536 bytes between tasks", a + overLimit + "\n" + b, {aWant}},
      {"over-long comment", a + "#" + std::string(70000, 'x') + "\n" + b, {aWant}},
      {"over-long blank line", a + std::string(70000, ' ') + "\n" + b, {aWant}},
      {"over-long line after a long one", a + atLimit + "\n" + overLimit + "\n" + b,
       {aWant, want}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseText(c.text), c.want) << c.what;
}

// Many lines of varying length cross every buffer refill; none may be lost,
// split or repeated.
TEST(ParseTasks, LinesAcrossBufferRefills) {
  // About 230 KB pass through a buffer that stays at 4096 bytes, since no line is longer than
  // that. The varying lengths put the refills at different places in a line, and the number in
  // name and interval shows which line was lost or repeated.
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    std::string name = std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
    text += name + "|h|u|p|/r|/l|" + std::to_string(i) + "s|false" + (i % 2 ? "\r\n" : "\n");
    // LL, because the product in a 32-bit int would overflow from i = 3.
    want.push_back(name + "|h|u|p|/r|/l|" + std::to_string(i * 1000000000LL) + "|false");
  }
  EXPECT_EQ(parseText(text), want);
}

// The default file with a task added, saved by PowerShell 5.1 or Notepad's
// "Unicode" in either byte order, gives the tasks the UTF-8 file gives.
TEST(ParseTasks, Utf16WithMark) {
  const std::string text = std::string(kDefaultTaskFile) +
                           "报表 | sftp.example.com:2222 | 用户 | pä\xF0\x9F\x98\x80ss | /远程 | D:\\镜像 | 1h30m | true\r\n" +
                           std::string(kTask);
  const std::vector<std::string> want = parseText(text);
  // ASSERT, since want[1] is read next. The default file's example, the added task and kTask make
  // three.
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(want[1], "报表|sftp.example.com:2222|用户|pä\xF0\x9F\x98\x80ss|/远程|D:\\镜像|5400000000000|true");
  for (bool big : {false, true}) {
    EXPECT_EQ(parseText(utf16(text, big)), want) << big;
    // A mark without text, an odd last byte, and a lone surrogate.
    EXPECT_TRUE(parseText(utf16("", big)).empty());
    // The line feed comes before the odd byte, so whatever that byte decodes to stands on a line
    // of its own, too short for a task, and cannot change kTask.
    EXPECT_EQ(parseText(utf16(std::string(kTask) + "\n", big) + "x"), std::vector<std::string>{kTaskWant});
    // Bytes 0-1 are the mark, 2-3 the high surrogate and 4-5 the low one, in both byte orders.
    // Without its low half the high one decodes to U+FFFD, at the head of the name.
    EXPECT_EQ(parseText(utf16("\xF0\x9F\x98\x80" + std::string(kTask), big).erase(4, 2)),
              std::vector<std::string>{"\xEF\xBF\xBD" + std::string(kTaskWant)});
  }
  // Lines cross every refill of the decoder and the line buffer.
  std::string many;
  std::vector<std::string> manyWant;
  for (int i = 0; i < 2000; ++i) {
    std::string name = "任务" + std::to_string(i) + std::string(static_cast<size_t>(i % 89), 'x');
    many += name + "|h|u|p|/r|/l|" + std::to_string(i) + "s|false\r\n";
    manyWant.push_back(name + "|h|u|p|/r|/l|" + std::to_string(i * 1000000000LL) + "|false");
  }
  EXPECT_EQ(parseText(utf16(many, false)), manyWant);
  EXPECT_EQ(parseText(utf16(many, true)), manyWant);
  // The line limit counts the UTF-8 bytes: 65535 of them in 2 x 65535 bytes
  // of UTF-16 are still a line, one more is not.
  const std::string a = "a|b|c|d|e|f|1h|true\n";
  EXPECT_EQ(parseText(utf16(a + lineOf(65535) + "\n" + a, false)).size(), 3u);
  // 1 and not 2: the over-long line ends the reading, so the good task after it is lost too.
  EXPECT_EQ(parseText(utf16(a + lineOf(65536) + "\n" + a, false)).size(), 1u);
}

// The lines that give no task, and the intervals read as no pause for want
// of understanding them, are counted; comments, blank lines and a zero
// written as one are not.
TEST(ParseTasks, ReportsWhatItPassedOver) {
  // U+FF5C is not the field separator, so the row with full-width bars has six fields and no task.
  // Its literal is cut into pieces because "\x9Cb" would take the b as another hex digit. A line
  // adds to one count at most: with too few fields it is dropped before its interval is read.
  struct Case {
    const char* what;
    std::string text;
    int64_t malformed, unread;
    size_t tasks;
  } cases[] = {
      {"clean file", "# c\n\n  \na|b|c|d|e|f|0|true\nb|b|c|d|e|f|1h|true\n", 0, 0, 2},
      {"seven fields", "a|b|c|d|e|f|1h\n", 1, 0, 0},
      {"full-width bars", "a\xEF\xBD\x9C" "b\xEF\xBD\x9C" "c|d|e|f|1h|true\n", 1, 0, 0},
      {"a day unit and a blank interval", "a|b|c|d|e|f|1d|true\nb|b|c|d|e|f||true\n", 0, 2, 2},
      {"both, and a good task", "x|y\na|b|c|d|e|f|1d|true\nb|b|c|d|e|f|12h|true\n", 1, 1, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("tasks.txt");
    writeFile(path, c.text);
    // Start values other than 0 show that parseTasksFrom resets the report and does not add to it.
    TaskFileReport report{99, 99};
    EXPECT_EQ(parseTasksFrom(path, &report).size(), c.tasks) << c.what;
    EXPECT_EQ(report.MalformedLines, c.malformed) << c.what;
    EXPECT_EQ(report.UnreadIntervals, c.unread) << c.what;
  }
}

TEST(ParseTasks, UnreadableFileGivesNoTasks) {
  TempDir dir;
  EXPECT_TRUE(parseTasksFrom(dir.file("missing.txt")).empty());
  // It does not matter whether the open or the first read fails here: the reader takes a read
  // error as the end of the file.
  EXPECT_TRUE(parseTasksFrom(dir.Path.string()).empty());  // a directory
}

// The text is spelled out again because the EnsureConfig tests compare files with the constant
// itself and would follow any change to it.
TEST(DefaultTaskFile, Bytes) {
  EXPECT_EQ(kDefaultTaskFile,
            "# 任务名 | 主机:端口 | 用户 | 密码 | 远程目录 | 本地目录 | 间隔 | "
            "自动解压gz(true/false)\n"
            "数据下载 | example.com:22 | username | changeme | /remote/data | C:\\Local\\Data | "
            "12h | true\n");
}

TEST(EnsureConfig, WritesDefaultWhenMissing) {
  TempDir dir;
  std::string path = dir.file("tasks.txt");
  testing::internal::CaptureStdout();
  ensureConfigAt(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Init] 已生成默认配置 tasks.txt。\n");
  EXPECT_EQ(readFile(path), kDefaultTaskFile);
#ifndef _WIN32
  std::error_code ec;
  EXPECT_EQ(fs::status(path, ec).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
#endif
  // The default file must be readable by the parser: its first line is skipped as a comment, and
  // 12h is 43200 s.
  EXPECT_EQ(describe(parseTasksFrom(path)),
            std::vector<std::string>{"数据下载|example.com:22|username|changeme|/remote/data|"
                                     "C:\\Local\\Data|43200000000000|true"});
}

TEST(EnsureConfig, LeavesExistingPathAlone) {
  TempDir dir;
  std::string file = dir.file("tasks.txt");
  writeFile(file, "mine\r\n");
  std::string sub = dir.file("sub");
  std::error_code ec;
  fs::create_directory(sub, ec);
  for (const std::string& path : {file, sub}) {
    testing::internal::CaptureStdout();
    ensureConfigAt(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << path;
  }
  EXPECT_EQ(readFile(file), "mine\r\n");
  EXPECT_TRUE(fs::is_directory(sub, ec));
}

// The notice follows the attempt even when the file cannot be created.
TEST(EnsureConfig, NoticeAfterFailedWrite) {
  TempDir dir;
  // The parent directory does not exist either, so the lookup reports a missing path, and the
  // write is tried and fails. ensureConfigAt ignores that result and prints.
  std::string missingDir = dir.file("no-such-dir") + "/tasks.txt";
  testing::internal::CaptureStdout();
  ensureConfigAt(missingDir);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Init] 已生成默认配置 tasks.txt。\n");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(missingDir, ec));
}

#ifndef _WIN32
// A name the system refuses is not "missing": nothing is written or shown.
TEST(EnsureConfig, QuietWhenLookupFails) {
  TempDir dir;
  // 300 bytes is over the 255 that common file systems allow for one name, so the lookup ends in
  // an error, not in "does not exist", and ensureConfigAt returns before writing.
  std::string path = dir.file(std::string(300, 'n'));
  testing::internal::CaptureStdout();
  ensureConfigAt(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
#endif

// ensureConfig and parseTasks work on "tasks.txt" in the working directory.
TEST(EnsureConfig, WorkingDirectory) {
  TempDir dir;
  std::error_code ec;
  fs::path before = fs::current_path(ec);
  fs::current_path(dir.Path, ec);
  // Stops here if the change failed, before ensureConfig can write a tasks.txt into the directory
  // the tests were started in.
  ASSERT_FALSE(ec);
  testing::internal::CaptureStdout();
  ensureConfig();
  std::string notice = testing::internal::GetCapturedStdout();
  std::vector<Task> tasks = parseTasks();
  // Goes back before the checks, so that a failed ASSERT cannot leave the directory changed, and
  // before TempDir's destructor, as Windows does not remove a process's current directory.
  fs::current_path(before, ec);
  EXPECT_EQ(notice, "[Init] 已生成默认配置 tasks.txt。\n");
  EXPECT_EQ(readFile(dir.file("tasks.txt")), kDefaultTaskFile);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Name, "数据下载");
}
