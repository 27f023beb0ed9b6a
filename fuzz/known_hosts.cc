// The known_hosts reader: arbitrary file content, looked up for fixed
// server names and a fixed key.
#include <algorithm>
#include <string>

#include "check.h"
#include "common/base64.h"
#include "platform/utf16.h"
#include "ssh/crypto.h"
#include "ssh/known_hosts.h"

namespace {

constexpr char kType[] = "ssh-ed25519";
constexpr char kKeyB64[] = "AAAAC3NzaC1lZDI1NTE5AAAAIMMMZXKAksyL2oSBUWY6htQVULClund7TS2MOhfBwRNT";
// The second is what a hashed seed entry hides.
const char* const kNames[] = {"example.org", "[127.0.0.1]:2222"};

std::string keyBlob;

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

HostKeyMatch lookUp(std::string_view content, std::string_view name) {
  HostKeyMatch m = matchKnownHosts(content, name, kType, keyBlob);
  std::vector<std::string> types = knownKeyTypes(content, name);
  for (size_t i = 0; i < types.size(); ++i) {
    FUZZ_CHECK(!types[i].empty());
    FUZZ_CHECK(std::find(types.begin() + i + 1, types.end(), types[i]) == types.end());
  }
  switch (m) {
    case HostKeyMatch::Known:
    case HostKeyMatch::Changed: FUZZ_CHECK(has(types, kType)); break;
    case HostKeyMatch::OtherType: FUZZ_CHECK(!types.empty() && !has(types, kType)); break;
    case HostKeyMatch::Unknown: FUZZ_CHECK(types.empty()); break;
    case HostKeyMatch::Revoked: break;
  }
  if (types.empty()) FUZZ_CHECK(m == HostKeyMatch::Unknown || m == HostKeyMatch::Revoked);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cryptoInit();
  keyBlob = *base64Decode(kKeyB64);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  // As the file is read: a UTF-16 file with a mark becomes UTF-8, well
  // formed (so it converts back and forth unchanged); any other stays.
  std::string content = fileTextAsUtf8(raw);
  if (utf16Mark(raw) == Utf16Order::None) {
    FUZZ_CHECK(content == raw);
  } else {
    FUZZ_CHECK(utf16ToUtf8(utf8ToUtf16(content)) == content);
    // Read in pieces, as tasks.txt is, the file decodes as it does whole.
    Utf16Reader r;
    r.Order = utf16Mark(raw);
    std::string pieces;
    size_t step = 1 + static_cast<unsigned char>(raw.back()) % 7;
    for (size_t at = 2; at < raw.size(); at += step)
      appendUtf8FromUtf16(r, std::string_view(raw).substr(at, step), false, pieces);
    appendUtf8FromUtf16(r, "", true, pieces);
    FUZZ_CHECK(pieces == content);
  }
  std::vector<size_t> utf16Lines = knownHostsUtf16Lines(content);
  size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  for (size_t i = 0; i < utf16Lines.size(); ++i) {
    FUZZ_CHECK(utf16Lines[i] >= 1 && utf16Lines[i] <= lines);
    FUZZ_CHECK(i == 0 || utf16Lines[i] > utf16Lines[i - 1]);
  }
  for (const char* name : kNames) {
    HostKeyMatch m = lookUp(content, name);

    // A line for exactly this host and key, added anywhere after the rest,
    // makes the key known, unless something revoked it.
    std::string line = std::string(name) + " " + kType + " " + kKeyB64;
    HostKeyMatch added = lookUp(content + "\n" + line + "\n", name);
    FUZZ_CHECK(added == HostKeyMatch::Known || added == HostKeyMatch::Revoked);
    if (m == HostKeyMatch::Revoked) FUZZ_CHECK(added == HostKeyMatch::Revoked);
    HostKeyMatch revoked = lookUp(content + "\n@revoked " + line + "\n", name);
    FUZZ_CHECK(revoked == HostKeyMatch::Revoked);

    // A file saved with CR LF line ends reads the same.
    if (content.find('\r') == std::string::npos) {
      std::string crlf;
      for (char ch : content) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
      }
      FUZZ_CHECK(lookUp(crlf, name) == m);
    }
  }
  return 0;
}
