// Our own checks of every curve point and public value a server sends,
// done with libgcrypt's plain big-number functions before any of its curve
// or signature code sees the value. libgcrypt 1.10 aborts the whole process
// on some Ed25519 inputs, and its curve code assumes points it is given are
// sound, so nothing reaches it that these checks have not passed.
#pragma once

#include <string_view>

#include "common/result.h"

namespace ssh {

// An Ed25519 public key (32 bytes, RFC 8032 encoding). Fails when y is not
// below p, no x exists for y, x = 0 comes with the sign bit set, the point
// has small order, or either coordinate is below 2^192 (where libgcrypt
// 1.10's arithmetic aborts; a real key lands there with chance 2^-63).
Status checkEd25519Point(std::string_view q);

// The NIST curves of ECDSA host keys and ECDH exchanges.
enum class NistCurve { P256, P384, P521 };

// An uncompressed point 0x04 || x || y of `curve`: exact length, both
// coordinates below p, on the curve. The curves have cofactor 1, so a point
// on the curve is in the group; the point at infinity has no such encoding.
Status checkNistPoint(NistCurve curve, std::string_view q);

// An X25519 public value (32 bytes, RFC 7748): fails for the points of
// small order, in canonical and non-canonical form, whose shared secret
// would be known to anyone.
Status checkX25519Value(std::string_view u);

}  // namespace ssh
