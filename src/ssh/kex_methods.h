// The exchange methods (RFC 4253 section 8, RFC 5656, RFC 8731): our
// ephemeral key, the init message, the server's reply and the shared
// secret, for curve25519, the NIST curves and the finite-field groups; the
// hybrid's arithmetic is in kex_hybrid.h.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "ssh/kex.h"

namespace ssh {

// Our ephemeral key: Public is what goes into KEX_ECDH_INIT (Q_C, or e as
// unsigned bytes for DH).
struct Ephemeral {
  const KexMethod* Method = nullptr;
  std::string Secret;
  std::string Public;
  Ephemeral() = default;
  Ephemeral(const Ephemeral&) = delete;
  Ephemeral& operator=(const Ephemeral&) = delete;
  Ephemeral(Ephemeral&&) = default;
  Ephemeral& operator=(Ephemeral&&) = default;
  ~Ephemeral();
};

Result<Ephemeral> kexGenerate(const KexMethod& m);
// The init message carrying our public value.
std::string kexInitMessage(const Ephemeral& e);

struct KexReply {
  std::string HostKeyBlob;
  std::string ServerPublic;  // Q_S, or f as unsigned bytes
  std::string Signature;
};
Result<KexReply> parseKexReply(std::string_view payload, const KexMethod& m);

// The shared secret K as unsigned big-endian bytes (for the hybrid, the
// 32-byte hash). Checks the server's value: a DH value outside (1, p-1), a
// point not on the curve, an all-zero X25519 result, or a hybrid reply of
// the wrong length fail.
Result<std::string> kexShared(const Ephemeral& e, std::string_view serverPublic);

}  // namespace ssh
