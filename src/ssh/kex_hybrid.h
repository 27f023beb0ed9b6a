// The hybrid exchange mlkem768x25519-sha256: ML-KEM-768 (ssh/mlkem.h)
// beside X25519, both halves from one client message and one server reply,
// the shared secret SHA-256 over the two. kex.cc keeps the method row and
// the hashing; this file holds the arithmetic.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "ssh/kex_methods.h"

namespace ssh {

constexpr size_t kHybridClientLen = 1184 + 32;  // ML-KEM encapsulation key || X25519 public
constexpr size_t kHybridServerLen = 1088 + 32;  // ML-KEM ciphertext || X25519 public

// Our side: Public is the client message's string, Secret holds the
// ML-KEM decapsulation key followed by the X25519 scalar (wiped with the
// Ephemeral). Fails only when libgcrypt does.
Result<Ephemeral> hybridGenerate(const KexMethod& m);

// K = SHA-256(ML-KEM shared secret || X25519 shared secret), 32 bytes, from
// the server's reply string. Refused: a reply of any other length than
// 1088 + 32, an X25519 value giving an all-zero result. A ciphertext that
// is not one for our key gives a secret the server does not share (implicit
// rejection), so the signature check fails later.
Result<std::string> hybridShared(const Ephemeral& e, std::string_view serverReply);

// The server's side, for tests only (pelmo never encapsulates): the reply
// string for a client message, and K as the server computes it.
struct HybridServerSide {
  std::string Reply;
  std::string Shared;
};
Result<HybridServerSide> hybridServerReply(std::string_view clientPublic);

}  // namespace ssh
