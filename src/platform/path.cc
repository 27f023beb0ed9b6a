#include "platform/path.h"

#include <algorithm>

namespace {

bool isSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// Length of the UNC volume "\\host\share" that starts at the front of
// `path`, counting from `from` (just past the two leading separators): up
// to the second separator after that point, or the whole text.
size_t uncLength(std::string_view path, size_t from) {
  int seps = 0;
  for (size_t i = from; i < path.size(); ++i) {
    if (isSep(path[i], true) && ++seps == 2) return i;
  }
  return path.size();
}

// Length of the leading Windows volume name: a drive ("X:", any byte before
// the colon), a device prefix (its separator after "\\.", "\\?" or "\??" is
// left as the root of the rest) or a UNC volume.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !isSep(p[0], true)) return 0;
  if (p.size() >= 4 && isSep(p[3], true) &&
      ((isSep(p[1], true) && (p[2] == '.' || p[2] == '?')) || (p[1] == '?' && p[2] == '?'))) {
    return 3;
  }
  if (p.size() >= 2 && isSep(p[1], true)) return uncLength(p, 2);
  return 0;
}

// The cleaned text, kept as a prefix of the input for as long as the
// cleaning only shortens it; Copied tells whether anything was rewritten.
struct CleanOut {
  std::string_view In;
  std::string Buf;
  size_t W = 0;
  bool Copied = false;
};

void put(CleanOut& o, char c) {
  if (!o.Copied) {
    if (o.W < o.In.size() && o.In[o.W] == c) {
      ++o.W;
      return;
    }
    o.Buf.assign(o.In.substr(0, o.W));
    o.Copied = true;
  }
  o.Buf.resize(o.W);  // ".." may have moved W back
  o.Buf += c;
  ++o.W;
}

char at(const CleanOut& o, size_t i) { return o.Copied ? o.Buf[i] : o.In[i]; }

std::string text(const CleanOut& o) {
  return o.Copied ? o.Buf.substr(0, o.W) : std::string(o.In.substr(0, o.W));
}

std::string clean(std::string_view path, bool windows) {
  const char sep = windows ? '\\' : '/';
  size_t volLen = windows ? volumeLength(path) : 0;
  std::string out(path.substr(0, volLen));
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // A UNC volume is complete by itself; a drive alone means its current
    // directory, "C:.".
    if (!(volLen > 1 && isSep(path[0], windows) && isSep(path[1], windows))) out += '.';
  } else {
    bool rooted = isSep(rest[0], windows);
    CleanOut o;
    o.In = rest;
    size_t r = 0, n = rest.size();
    size_t dotdot = 0;  // ".." never backs up past this point
    if (rooted) {
      put(o, sep);
      r = dotdot = 1;
    }
    while (r < n) {
      if (isSep(rest[r], windows)) {
        ++r;
      } else if (rest[r] == '.' && (r + 1 == n || isSep(rest[r + 1], windows))) {
        ++r;
      } else if (rest[r] == '.' && rest[r + 1] == '.' &&
                 (r + 2 == n || isSep(rest[r + 2], windows))) {
        r += 2;
        if (o.W > dotdot) {
          --o.W;
          while (o.W > dotdot && !isSep(at(o, o.W), windows)) --o.W;
        } else if (!rooted) {
          if (o.W > 0) put(o, sep);
          put(o, '.');
          put(o, '.');
          dotdot = o.W;
        }
      } else {
        if ((rooted && o.W != 1) || (!rooted && o.W != 0)) put(o, sep);
        for (; r < n && !isSep(rest[r], windows); ++r) put(o, rest[r]);
      }
    }
    if (o.W == 0) put(o, '.');
    std::string cleaned = text(o);
    // "a/../c:x" must not come out as the drive path "c:x".
    if (windows && volLen == 0 && o.Copied) {
      size_t end = cleaned.find_first_of("/\\");
      if (cleaned.substr(0, end).find(':') != std::string::npos) cleaned.insert(0, ".\\");
    }
    out += cleaned;
  }
  if (windows) std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string concat(std::string_view dir, std::string_view name, bool windows) {
  if (dir.empty()) return std::string(name);
  std::string s(dir);
  if (isSep(dir.back(), windows)) {
    while (!name.empty() && isSep(name.front(), windows)) name.remove_prefix(1);
  } else if (!(windows && dir.back() == ':')) {
    // After "C:" the name stays relative to that drive's current directory.
    s += windows ? '\\' : '/';
  }
  s += name;
  return s;
}

}  // namespace

std::string joinWindowsPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  return clean(concat(dir, name, true), true);
}

std::string joinRemotePath(std::string_view dir, std::string_view name) {
  std::string p = joinWindowsPath(dir, name);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::string joinPosixPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  return clean(concat(dir, name, false), false);
}

std::string joinLocalPath(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  return joinWindowsPath(dir, name);
#else
  return joinPosixPath(dir, name);
#endif
}

namespace {

// Whether `dir + sep + name` is already clean: `dir` ends in a name element
// (not in a separator, a drive's ":" or a "." element).
bool plainAppend(std::string_view dir, bool windows) {
  if (dir.empty() || isSep(dir.back(), windows)) return false;
  if (windows) {
    if (dir.back() == ':') return false;
    // A ":" in the first element of a path without a drive: cleaning may
    // guard it with ".\".
    bool drive = dir.size() >= 2 && dir[1] == ':';
    if (!drive && dir.substr(0, dir.find_first_of("/\\")).find(':') != std::string_view::npos) return false;
  }
  if (dir.back() == '.' && (dir.size() == 1 || isSep(dir[dir.size() - 2], windows) || dir[dir.size() - 2] == ':'))
    return false;
  return true;
}

std::string appendName(std::string_view dir, std::string_view name, char sep) {
  std::string s;
  s.reserve(dir.size() + 1 + name.size());
  s.append(dir);
  s += sep;
  s.append(name);
  return s;
}

}  // namespace

std::string appendRemoteName(std::string_view dir, std::string_view name) {
  if (!plainAppend(dir, true)) return joinRemotePath(dir, name);
  return appendName(dir, name, '/');
}

std::string appendLocalName(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  constexpr bool windows = true;
  constexpr char sep = '\\';
#else
  constexpr bool windows = false;
  constexpr char sep = '/';
#endif
  if (!plainAppend(dir, windows)) return joinLocalPath(dir, name);
  return appendName(dir, name, sep);
}

namespace {

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsUpper(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (upperAscii(s[i]) != upper[i]) return false;
  return true;
}

// The device names Windows reserves in every folder. `base` is the name up
// to its first '.', trailing blanks removed.
bool reservedDeviceName(std::string_view base) {
  for (std::string_view dev : {"CON", "PRN", "AUX", "NUL"})
    if (equalsUpper(base, dev)) return true;
  if (base.size() < 4) return false;
  std::string_view head = base.substr(0, 3);
  if (!equalsUpper(head, "COM") && !equalsUpper(head, "LPT")) return false;
  std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) count as digits.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool windowsNameStorable(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32) return false;
    switch (ch) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return !reservedDeviceName(base);
}

bool localNameStorable(std::string_view name) {
#ifdef _WIN32
  return windowsNameStorable(name);
#else
  (void)name;
  return true;
#endif
}
