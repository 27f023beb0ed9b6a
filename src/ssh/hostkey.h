// Server host keys and their signatures over the exchange hash: the
// public-key blob formats of RFC 4253 6.6, RFC 5656 and RFC 8709, checked
// with libgcrypt.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ssh {

enum class KeyKind { Ed25519, Ecdsa256, Ecdsa384, Ecdsa521, Rsa };

struct HostKey {
  KeyKind Kind = KeyKind::Ed25519;
  std::string Type;  // the blob's key type name, as known_hosts lists it
  std::string Blob;  // the whole public-key blob
  std::string Q;     // Ed25519: 32 bytes; ECDSA: the uncompressed point
  std::string N, E;  // RSA: modulus and exponent, unsigned big-endian
};

inline constexpr unsigned kMinRsaBits = 1024;

// The key type name at the head of a public-key blob, read by its length
// field alone: enough to look the blob up in known_hosts before anything is
// computed on it.
Result<std::string_view> hostKeyType(std::string_view blob);

// Parses a public-key blob and checks its points; RSA keys under
// kMinRsaBits bits are refused.
Result<HostKey> parseHostKey(std::string_view blob);

// The key type a host-key algorithm name needs ("rsa-sha2-512" needs
// "ssh-rsa"); empty for a name we do not support.
std::string keyTypeFor(std::string_view algorithm);

// Checks a signature blob made with `algorithm` over `data`.
Status verifySignature(const HostKey& key, std::string_view algorithm, std::string_view sigBlob,
                       std::string_view data);

// "SHA256:" and the unpadded base64 of the blob's SHA-256.
std::string fingerprintSha256(std::string_view blob);

}  // namespace ssh
