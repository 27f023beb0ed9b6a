/*
 * Looks up a server's key in known_hosts text held in memory. forEachLine splits the text, parses
 * each line and passes a callback only the lines whose host field matches the name;
 * matchKnownHosts and knownKeyTypes differ in what they collect from those lines. Host patterns
 * are lower-cased on the way but the name is not, so it has to come from knownHostsName. The two
 * UTF-16 functions stand apart from this path and inspect raw bytes.
 */
#include "ssh/known_hosts.h"

#include <algorithm>
#include <optional>

#include "common/base64.h"
#include "common/unicode.h"
#include "ssh/sha1.h"

namespace {

// The fields are views into the text being scanned, so a Line must not outlive it; knownKeyTypes
// copies the type for that reason.
struct Line {
  std::string_view Marker;  // "", "@revoked", "@cert-authority"
  std::string_view Hosts;
  std::string_view Type;
  std::string_view Key;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Cuts one blank-separated field off the front of rest. At the end of the text the result is
// empty, which parseLine takes as a missing field.
std::string_view nextField(std::string_view& rest) {
  size_t b = 0;
  while (b < rest.size() && isBlank(rest[b])) ++b;
  size_t e = b;
  while (e < rest.size() && !isBlank(rest[e])) ++e;
  std::string_view f = rest.substr(b, e - b);
  rest.remove_prefix(e);
  return f;
}

std::optional<Line> parseLine(std::string_view text) {
  // Lines are split at '\n' alone, so in a CRLF file the '\r' would otherwise stick to a key that
  // no comment follows.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::string_view rest = text;
  Line l;
  std::string_view first = nextField(rest);
  if (first.empty() || first.front() == '#') return std::nullopt;
  if (first.front() == '@') {
    l.Marker = first;
    first = nextField(rest);
  }
  l.Hosts = first;
  l.Type = nextField(rest);
  l.Key = nextField(rest);
  if (l.Hosts.empty() || l.Type.empty() || l.Key.empty()) return std::nullopt;
  return l;
}

// Shell-style match of "*" and "?" against the whole name.
bool globMatch(std::string_view pat, std::string_view s) {
  // star and mark hold the last "*" and where the name resumes after it. On a mismatch that star
  // swallows one more character and matching restarts behind it. "*.b" against "a.b.b" first
  // matches ".b" too early, at 1; the star then grows to "a." and "a.b", and the match ends at 5.
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt.
bool hashedMatch(std::string_view entry, std::string_view name) {
  entry.remove_prefix(3);
  size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64Decode(entry.substr(0, bar));
  auto hash = base64Decode(entry.substr(bar + 1));
  // std::equal walks the digest's length and does not look at the size of hash, so the size has to
  // be settled first.
  if (!salt || !hash || hash->size() != 20) return false;
  Sha1Digest d = hmacSha1(*salt, name);
  return std::equal(d.begin(), d.end(), reinterpret_cast<const uint8_t*>(hash->data()));
}

// A negated pattern that matches excludes the line whatever else matches.
bool hostsMatch(std::string_view hosts, std::string_view name) {
  // A hashed entry fills the whole host field: it is not split at commas and cannot be negated.
  if (hosts.substr(0, 3) == "|1|") return hashedMatch(hosts, name);
  bool any = false;
  while (!hosts.empty()) {
    size_t comma = hosts.find(',');
    std::string_view pat = hosts.substr(0, comma);
    hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
    bool negate = !pat.empty() && pat.front() == '!';
    if (negate) pat.remove_prefix(1);
    // Comes from ",," or a lone "!"; neither matches nor excludes anything.
    if (pat.empty()) continue;
    if (globMatch(lower(pat), name)) {
      if (negate) return false;
      any = true;
    }
  }
  return any;
}

template <class F>
void forEachLine(std::string_view content, std::string_view name, F f) {
  content = withoutUtf8Bom(content);
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view text = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    auto l = parseLine(text);
    if (!l || l->Marker == "@cert-authority") continue;
    // A line with an unfamiliar marker is dropped rather than read as an ordinary key.
    if (!l->Marker.empty() && l->Marker != "@revoked") continue;
    if (hostsMatch(l->Hosts, name)) f(*l);
  }
}

}  // namespace

std::string knownHostsName(const HostPort& hp) {
  std::string host = lower(hp.Host);
  if (hp.Port == 22) return host;
  return "[" + host + "]:" + std::to_string(hp.Port);
}

HostKeyMatch matchKnownHosts(std::string_view content, std::string_view name, std::string_view keyType,
                             std::string_view keyBlob) {
  // The flags are gathered over all matching lines and ranked only afterwards, so a @revoked line
  // wins wherever it stands, and the right key wins over a different one of the same type.
  bool known = false, revoked = false, sameType = false, anyType = false;
  forEachLine(content, name, [&](const Line& l) {
    auto blob = base64Decode(l.Key);
    // A key that does not decode is never the same, yet its line still counts as listing the type,
    // so alone it gives Changed.
    bool same = l.Type == keyType && blob && *blob == keyBlob;
    if (l.Marker == "@revoked") {
      if (same) revoked = true;
      return;
    }
    anyType = true;
    if (l.Type == keyType) sameType = true;
    if (same) known = true;
  });
  if (revoked) return HostKeyMatch::Revoked;
  if (known) return HostKeyMatch::Known;
  if (sameType) return HostKeyMatch::Changed;
  if (anyType) return HostKeyMatch::OtherType;
  return HostKeyMatch::Unknown;
}

std::vector<std::string> knownKeyTypes(std::string_view content, std::string_view name) {
  std::vector<std::string> types;
  forEachLine(content, name, [&](const Line& l) {
    if (!l.Marker.empty()) return;
    if (std::find(types.begin(), types.end(), l.Type) == types.end()) types.emplace_back(l.Type);
  });
  return types;
}

bool knownHostsIsUtf16(std::string_view content) {
  std::string_view mark = content.substr(0, 2);
  if (mark == "\xFF\xFE" || mark == "\xFE\xFF") return true;
  // ASCII text in UTF-16 has a NUL in every character, so the first line is enough to tell.
  return content.substr(0, content.find('\n')).find('\0') != std::string_view::npos;
}

std::vector<size_t> knownHostsUtf16Lines(std::string_view content) {
  std::vector<size_t> lines;
  for (size_t number = 1; !content.empty(); ++number) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // The NUL left over after the last "\n\0" is no line of its own.
    bool nul = line.find('\0') != std::string_view::npos;
    // The explicit length keeps the NUL in the set, since a plain literal would end at it.
    if (nul && line.find_first_not_of(std::string_view("\0\r", 2)) != std::string_view::npos) lines.push_back(number);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
  }
  return lines;
}
