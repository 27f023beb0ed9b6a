// Key exchange (RFC 4253 sections 7 and 8): KEXINIT building and parsing,
// algorithm negotiation, the method table, the exchange hash and key
// derivation. The methods' arithmetic is in kex_methods.h. Pure functions
// over payloads; the transport drives them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ssh/codec.h"
#include "ssh/packet.h"

namespace ssh {

// The ten name-lists of a KEXINIT, in wire order.
enum KexList {
  kListKex,
  kListHostKey,
  kListCipherCS,
  kListCipherSC,
  kListMacCS,
  kListMacSC,
  kListCompCS,
  kListCompSC,
  kListLangCS,
  kListLangSC,
  kListCount
};

// The server's KEXINIT is kept through its exchange: its payload (one
// packet, kMaxPacketLength at most) and its ten lists of kMaxListNames names
// at most, each name a 32-byte record and, when longer than 15 bytes, a heap
// block of its own (16 bytes of the allocator's beside the name's bytes,
// which the packet bounds). Together under kMaxKexInitBytes, just under 1 MiB.
struct KexInit {
  std::string Payload;  // the whole message, as hashed
  std::array<std::vector<std::string>, kListCount> Lists;
  bool FirstFollows = false;
};
inline constexpr size_t kMaxKexInitBytes =
    2 * size_t{kMaxPacketLength} + kListCount * kMaxListNames * (sizeof(std::string) + 16);

Result<KexInit> parseKexInit(std::string_view payload);

struct Preferences {
  std::vector<std::string> Kex, HostKey, Cipher, Mac;
};

// Our default set. Host-key algorithms for the key types known_hosts lists
// for the server come first, so that it shows a key we can check.
Preferences defaultPreferences(const std::vector<std::string>& knownKeyTypes);

// Our KEXINIT; the strict-exchange marker only in the first one.
KexInit buildKexInit(const Preferences& p, bool first);

struct Negotiated {
  std::string Kex, HostKey, CipherCS, CipherSC, MacCS, MacSC;
  bool Strict = false;      // the server offered strict key exchange
  bool GuessWrong = false;  // the server's guessed packet is to be skipped
};

// Errors: "ssh: no common algorithm for KIND; client offered: [...],
// server offered: [...]".
Result<Negotiated> negotiate(const KexInit& client, const KexInit& server, bool first);

enum class KexKind { Mlkem768X25519, X25519, EcdhP256, EcdhP384, EcdhP521, Dh14, Dh16, Dh18 };

struct KexMethod {
  const char* Name;
  KexKind Kind;
  int Hash;  // GCRY_MD_*
};
const KexMethod* findKex(std::string_view name);
inline bool isDh(const KexMethod& m) { return m.Kind == KexKind::Dh14 || m.Kind == KexKind::Dh16 || m.Kind == KexKind::Dh18; }
// The hybrid's K is a hash output: it enters the exchange hash and the key
// derivation as a string, every other method's as an mpint.
inline bool sharedIsString(const KexMethod& m) { return m.Kind == KexKind::Mlkem768X25519; }

struct HashInputs {
  std::string_view ClientIdent, ServerIdent, ClientKexInit, ServerKexInit, HostKeyBlob;
  std::string_view ClientPublic, ServerPublic, Shared;
};
std::string exchangeHash(const KexMethod& m, const HashInputs& in);

// Keys for one direction: letters 'A','C','E' (client to server) or
// 'B','D','F' (server to client).
DirectionKeys deriveKeys(const KexMethod& m, std::string_view shared, std::string_view h,
                         std::string_view sessionId, const CipherSpec& cipher, const MacSpec* mac, char ivLetter);

}  // namespace ssh
