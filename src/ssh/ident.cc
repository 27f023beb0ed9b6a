#include "ssh/ident.h"

#include "common/text.h"

namespace ssh {

IdentScan scanServerIdent(std::string_view in) {
  IdentScan r;
  size_t pos = 0, lines = 0;
  for (;;) {
    size_t lf = in.find('\n', pos);
    std::string_view rest = in.substr(pos);
    bool isIdent = std::string_view("SSH-").starts_with(rest.substr(0, 4));
    if (lf == std::string_view::npos) {
      // A partial line: fail early once it cannot end within the bounds.
      if (isIdent && rest.size() >= kMaxIdentLine) {
        r.State = IdentScan::Failed;
        r.Error = "the server's identification line is too long";
      } else if (pos + rest.size() > kMaxPreambleBytes) {
        r.State = IdentScan::Failed;
        r.Error = "no identification line from the server within " + std::to_string(kMaxPreambleBytes) + " bytes";
      }
      return r;
    }
    std::string_view line = in.substr(pos, lf - pos + 1);
    if (line.substr(0, 4) == "SSH-") {
      if (line.size() > kMaxIdentLine) {
        r.State = IdentScan::Failed;
        r.Error = "the server's identification line is too long";
        return r;
      }
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, 8) != "SSH-2.0-" && line.substr(0, 9) != "SSH-1.99-") {
        r.State = IdentScan::Failed;
        r.Error = "unsupported protocol version: " + shownServerText(line);
        return r;
      }
      r.State = IdentScan::Found;
      r.Line = std::string(line);
      r.Consumed = lf + 1;
      return r;
    }
    pos = lf + 1;
    if (++lines > kMaxPreambleLines) {
      r.State = IdentScan::Failed;
      r.Error = "no identification line from the server within " + std::to_string(kMaxPreambleLines) + " lines";
      return r;
    }
    if (pos > kMaxPreambleBytes) {
      r.State = IdentScan::Failed;
      r.Error = "no identification line from the server within " + std::to_string(kMaxPreambleBytes) + " bytes";
      return r;
    }
  }
}

}  // namespace ssh
