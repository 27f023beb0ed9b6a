#include "ssh/kex.h"

#include <algorithm>

#include "common/text.h"
#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/messages.h"

namespace ssh {

namespace {

constexpr KexMethod kMethods[] = {
    {"mlkem768x25519-sha256", KexKind::Mlkem768X25519, GCRY_MD_SHA256},
    {"curve25519-sha256", KexKind::X25519, GCRY_MD_SHA256},
    {"curve25519-sha256@libssh.org", KexKind::X25519, GCRY_MD_SHA256},
    {"ecdh-sha2-nistp256", KexKind::EcdhP256, GCRY_MD_SHA256},
    {"ecdh-sha2-nistp384", KexKind::EcdhP384, GCRY_MD_SHA384},
    {"ecdh-sha2-nistp521", KexKind::EcdhP521, GCRY_MD_SHA512},
    {"diffie-hellman-group16-sha512", KexKind::Dh16, GCRY_MD_SHA512},
    {"diffie-hellman-group18-sha512", KexKind::Dh18, GCRY_MD_SHA512},
    {"diffie-hellman-group14-sha256", KexKind::Dh14, GCRY_MD_SHA256},
};

const char* const kHostKeyDefault[] = {"ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                       "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};

bool cpuHasAes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

}  // namespace

Result<KexInit> parseKexInit(std::string_view payload) {
  KexInit k;
  k.Payload = std::string(payload);
  std::string_view in = payload;
  uint8_t type;
  if (!getU8(in, type) || type != kMsgKexInit || in.size() < 16) return Error{"malformed KEXINIT"};
  in.remove_prefix(16);  // cookie
  for (auto& list : k.Lists) {
    std::string_view s;
    if (!getString(in, s)) return Error{"malformed KEXINIT"};
    if (nameListTooLong(s))
      return Error{"malformed KEXINIT: a list of more than " + std::to_string(kMaxListNames) + " names"};
    list = splitNameList(s);
  }
  uint32_t reserved;
  if (!getBool(in, k.FirstFollows) || !getU32(in, reserved)) return Error{"malformed KEXINIT"};
  return k;
}

Preferences defaultPreferences(const std::vector<std::string>& knownTypes) {
  Preferences p;
  for (const auto& m : kMethods) p.Kex.push_back(m.Name);
  auto addHostKey = [&p](const std::string& a) {
    if (std::find(p.HostKey.begin(), p.HostKey.end(), a) == p.HostKey.end()) p.HostKey.push_back(a);
  };
  for (const auto& t : knownTypes) {
    if (t == "ssh-rsa") {
      addHostKey("rsa-sha2-512");
      addHostKey("rsa-sha2-256");
      continue;
    }
    for (const char* d : kHostKeyDefault)
      if (t == d) addHostKey(t);
  }
  for (const char* d : kHostKeyDefault) addHostKey(d);
  // AES-GCM first where the processor has AES instructions: far cheaper per
  // byte for both ends than chacha20-poly1305 then.
  if (cpuHasAes())
    p.Cipher = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                "aes128-ctr",             "aes192-ctr",             "aes256-ctr"};
  else
    p.Cipher = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
                "aes128-ctr",                    "aes192-ctr",             "aes256-ctr"};
  p.Mac = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
           "hmac-sha2-512",                 "hmac-sha1-etm@openssh.com",     "hmac-sha1"};
  return p;
}

KexInit buildKexInit(const Preferences& p, bool first) {
  KexInit k;
  k.Lists[kListKex] = p.Kex;
  if (first) k.Lists[kListKex].push_back(kStrictClient);
  k.Lists[kListHostKey] = p.HostKey;
  k.Lists[kListCipherCS] = k.Lists[kListCipherSC] = p.Cipher;
  k.Lists[kListMacCS] = k.Lists[kListMacSC] = p.Mac;
  k.Lists[kListCompCS] = k.Lists[kListCompSC] = {"none"};
  std::string& out = k.Payload;
  putU8(out, kMsgKexInit);
  char cookie[16];
  randomBytes(cookie, sizeof cookie);
  out.append(cookie, sizeof cookie);
  for (const auto& list : k.Lists) putString(out, joinNameList(list));
  putBool(out, false);
  putU32(out, 0);
  return k;
}

namespace {

Result<std::string> choose(const char* kind, const std::vector<std::string>& client,
                           const std::vector<std::string>& server) {
  for (const auto& c : client)
    for (const auto& s : server)
      if (c == s) return c;
  return Error{std::string("ssh: no common algorithm for ") + kind + "; client offered: " + bracketList(client) +
               ", server offered: " + shownServerText(bracketList(server))};
}

}  // namespace

Result<Negotiated> negotiate(const KexInit& c, const KexInit& s, bool first) {
  Negotiated n;
  const auto& sk = s.Lists[kListKex];
  n.Strict = first && std::find(sk.begin(), sk.end(), kStrictServer) != sk.end();
  std::vector<std::string> clientKex;
  for (const auto& k : c.Lists[kListKex])
    if (k != kStrictClient) clientKex.push_back(k);
  auto kex = choose("key exchange", clientKex, sk);
  if (!kex.ok()) return kex.error();
  n.Kex = *kex;
  auto hk = choose("host key", c.Lists[kListHostKey], s.Lists[kListHostKey]);
  if (!hk.ok()) return hk.error();
  n.HostKey = *hk;
  auto ccs = choose("client to server cipher", c.Lists[kListCipherCS], s.Lists[kListCipherCS]);
  if (!ccs.ok()) return ccs.error();
  n.CipherCS = *ccs;
  auto csc = choose("server to client cipher", c.Lists[kListCipherSC], s.Lists[kListCipherSC]);
  if (!csc.ok()) return csc.error();
  n.CipherSC = *csc;
  // An AEAD cipher brings its own integrity; the MAC lists then do not matter.
  if (!isAead(*findCipher(n.CipherCS))) {
    auto m = choose("client to server MAC", c.Lists[kListMacCS], s.Lists[kListMacCS]);
    if (!m.ok()) return m.error();
    n.MacCS = *m;
  }
  if (!isAead(*findCipher(n.CipherSC))) {
    auto m = choose("server to client MAC", c.Lists[kListMacSC], s.Lists[kListMacSC]);
    if (!m.ok()) return m.error();
    n.MacSC = *m;
  }
  auto z1 = choose("client to server compression", c.Lists[kListCompCS], s.Lists[kListCompCS]);
  if (!z1.ok()) return z1.error();
  auto z2 = choose("server to client compression", c.Lists[kListCompSC], s.Lists[kListCompSC]);
  if (!z2.ok()) return z2.error();
  // A guessed packet is right only when both sides' first choices agree,
  // for the method and the host-key algorithm (RFC 4253 section 7).
  if (s.FirstFollows) {
    const auto& sh = s.Lists[kListHostKey];
    const auto& ck = c.Lists[kListKex];
    const auto& ch = c.Lists[kListHostKey];
    n.GuessWrong = sk.empty() || ck.empty() || sk[0] != ck[0] || sh.empty() || ch.empty() || sh[0] != ch[0];
  }
  return n;
}

const KexMethod* findKex(std::string_view name) {
  for (const auto& m : kMethods)
    if (name == m.Name) return &m;
  return nullptr;
}

std::string exchangeHash(const KexMethod& m, const HashInputs& in) {
  std::string buf;
  putString(buf, in.ClientIdent);
  putString(buf, in.ServerIdent);
  putString(buf, in.ClientKexInit);
  putString(buf, in.ServerKexInit);
  putString(buf, in.HostKeyBlob);
  if (isDh(m)) {
    putMpint(buf, in.ClientPublic);
    putMpint(buf, in.ServerPublic);
  } else {
    putString(buf, in.ClientPublic);
    putString(buf, in.ServerPublic);
  }
  if (sharedIsString(m))
    putString(buf, in.Shared);
  else
    putMpint(buf, in.Shared);
  std::string h = digest(m.Hash, buf);
  wipe(buf);
  return h;
}

namespace {

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended by
// HASH(K || H || K1 || ...) until long enough.
std::string deriveOne(const KexMethod& m, std::string_view shared, std::string_view h, char letter,
                      std::string_view sessionId, size_t len) {
  std::string kh;
  if (sharedIsString(m))
    putString(kh, shared);
  else
    putMpint(kh, shared);
  kh.append(h);
  std::string first = kh;
  first += letter;
  first.append(sessionId);
  std::string out = digest(m.Hash, first);
  wipe(first);
  while (out.size() < len) {
    std::string more = kh + out;
    out += digest(m.Hash, more);
    wipe(more);
  }
  wipe(kh);
  out.resize(len);
  return out;
}

}  // namespace

DirectionKeys deriveKeys(const KexMethod& m, std::string_view shared, std::string_view h, std::string_view sessionId,
                         const CipherSpec& cipher, const MacSpec* mac, char ivLetter) {
  DirectionKeys k;
  k.Cipher = &cipher;
  k.Mac = isAead(cipher) ? nullptr : mac;
  if (cipher.IvLen > 0) k.Iv = deriveOne(m, shared, h, ivLetter, sessionId, cipher.IvLen);
  k.Key = deriveOne(m, shared, h, static_cast<char>(ivLetter + 2), sessionId, cipher.KeyLen);
  if (k.Mac != nullptr) k.MacKey = deriveOne(m, shared, h, static_cast<char>(ivLetter + 4), sessionId, k.Mac->KeyLen);
  return k;
}

}  // namespace ssh
