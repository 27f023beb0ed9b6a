// A server's KEXINIT: parsed, then negotiated against ours in both roles.
#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/hostkey.h"
#include "ssh/kex.h"
#include "ssh/messages.h"
#include "ssh/packet.h"

namespace {

const ssh::KexInit* ours = nullptr;

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Whatever is chosen is on both sides' lists; an AEAD cipher goes without a
// MAC, any other cipher with one.
void checkChoice(const ssh::Negotiated& n, const ssh::KexInit& client, const ssh::KexInit& server, bool first) {
  using L = ssh::KexList;
  FUZZ_CHECK(listed(client.Lists[L::kListKex], n.Kex) && listed(server.Lists[L::kListKex], n.Kex));
  FUZZ_CHECK(ssh::findKex(n.Kex) != nullptr);
  FUZZ_CHECK(!ssh::keyTypeFor(n.HostKey).empty());
  FUZZ_CHECK(listed(client.Lists[L::kListHostKey], n.HostKey) && listed(server.Lists[L::kListHostKey], n.HostKey));
  FUZZ_CHECK(listed(client.Lists[L::kListCipherCS], n.CipherCS) && listed(server.Lists[L::kListCipherCS], n.CipherCS));
  FUZZ_CHECK(listed(client.Lists[L::kListCipherSC], n.CipherSC) && listed(server.Lists[L::kListCipherSC], n.CipherSC));
  const ssh::CipherSpec* cs = ssh::findCipher(n.CipherCS);
  const ssh::CipherSpec* sc = ssh::findCipher(n.CipherSC);
  FUZZ_CHECK(cs != nullptr && sc != nullptr);
  if (ssh::isAead(*cs)) {
    FUZZ_CHECK(n.MacCS.empty());
  } else {
    FUZZ_CHECK(listed(client.Lists[L::kListMacCS], n.MacCS) && listed(server.Lists[L::kListMacCS], n.MacCS));
  }
  if (ssh::isAead(*sc)) {
    FUZZ_CHECK(n.MacSC.empty());
  } else {
    FUZZ_CHECK(listed(client.Lists[L::kListMacSC], n.MacSC) && listed(server.Lists[L::kListMacSC], n.MacSC));
  }
  FUZZ_CHECK(n.Strict == (first && listed(server.Lists[L::kListKex], ssh::kStrictServer)));
  if (!server.FirstFollows) FUZZ_CHECK(!n.GuessWrong);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cryptoInit();
  static const ssh::KexInit k = ssh::buildKexInit(ssh::defaultPreferences({}), true);
  ours = &k;
  // Our own message parses back into the lists it was built from.
  auto back = ssh::parseKexInit(k.Payload);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->Lists == k.Lists);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto theirs = ssh::parseKexInit(payload);
  if (!theirs.ok()) {
    FUZZ_CHECK(theirs.error().Message.starts_with("malformed KEXINIT"));
    return 0;
  }
  FUZZ_CHECK(theirs->Payload == payload);
  FUZZ_CHECK(!payload.empty() && static_cast<uint8_t>(payload[0]) == ssh::kMsgKexInit);
  for (bool first : {true, false}) {
    auto n = ssh::negotiate(*ours, *theirs, first);
    if (n.ok())
      checkChoice(*n, *ours, *theirs, first);
    else
      FUZZ_CHECK(n.error().Message.starts_with("ssh: no common algorithm for "));
    // Our lists offered as a server's: the same rules hold.
    auto r = ssh::negotiate(*theirs, *ours, first);
    if (r.ok())
      checkChoice(*r, *theirs, *ours, first);
    else
      FUZZ_CHECK(r.error().Message.starts_with("ssh: no common algorithm for "));
    // A common name exists both ways or neither; only the MAC can differ,
    // needed in one role but not the other when the first cipher differs.
    if (n.ok() != r.ok()) {
      const std::string& why = n.ok() ? r.error().Message : n.error().Message;
      FUZZ_CHECK(why.find(" MAC; ") != std::string::npos);
    }
  }
  return 0;
}
