#include "platform/long_path.h"

namespace {

bool isSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool isDriveRoot(std::u16string_view p, size_t at) {
  return p.size() >= at + 3 && p[at + 1] == u':' && isSep(p[at + 2]) &&
         ((p[at] >= u'A' && p[at] <= u'Z') || (p[at] >= u'a' && p[at] <= u'z'));
}

bool isUnc(std::u16string_view p) { return p.size() > 2 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]); }

// The end of "server\share" from `at`: the share's separator or the end.
size_t afterServerShare(std::u16string_view p, size_t at) {
  size_t sep = at;
  while (sep < p.size() && !isSep(p[sep])) ++sep;
  if (sep >= p.size()) return p.size();
  size_t end = sep + 1;
  while (end < p.size() && !isSep(p[end])) ++end;
  return end;
}

// Length of the part of a full path that cannot be taken away, its root
// separator included when there is one; 0 when there is no known root.
size_t rootLength(std::u16string_view p) {
  if (isDevicePath(p)) {
    std::u16string_view rest = p.substr(4);
    if (rest.size() >= 4 && (rest.substr(0, 4) == u"UNC\\" || rest.substr(0, 4) == u"unc\\")) {
      size_t end = afterServerShare(p, 8);
      return end < p.size() ? end + 1 : end;
    }
    if (isDriveRoot(p, 4)) return 7;
    // A volume or device name: "\\?\Volume{...}\".
    size_t end = 4;
    while (end < p.size() && !isSep(p[end])) ++end;
    return end < p.size() ? end + 1 : end;
  }
  if (isDriveRoot(p, 0)) return 3;
  if (isUnc(p)) {
    size_t end = afterServerShare(p, 2);
    return end < p.size() ? end + 1 : end;
  }
  return 0;
}

size_t utf8Length(std::u16string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      n += 4;
      ++i;
    } else {
      n += 3;
    }
  }
  return n;
}

}  // namespace

bool isDevicePath(std::u16string_view p) {
  return p.size() >= 4 && p[3] == u'\\' &&
         ((p[0] == u'\\' && p[1] == u'\\' && (p[2] == u'?' || p[2] == u'.')) ||
          (p[0] == u'\\' && p[1] == u'?' && p[2] == u'?'));
}

std::u16string extendedLengthPath(std::u16string_view full) {
  if (isDevicePath(full) || utf8Length(full) < kExtendedLengthFrom) return std::u16string(full);
  if (isDriveRoot(full, 0)) return u"\\\\?\\" + std::u16string(full);
  if (isUnc(full)) return u"\\\\?\\UNC\\" + std::u16string(full.substr(2));
  return std::u16string(full);
}

std::u16string parentPath(std::u16string_view full) {
  size_t root = rootLength(full);
  if (root == 0) return {};
  size_t end = full.size();
  while (end > root && isSep(full[end - 1])) --end;
  if (end <= root) return {};
  while (end > root && !isSep(full[end - 1])) --end;
  // Leave the root's own separator; drop the one before the last element.
  while (end > root && isSep(full[end - 1])) --end;
  return std::u16string(full.substr(0, end));
}
