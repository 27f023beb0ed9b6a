/*
 * Decides with plain modular arithmetic whether a public value may be used, one independent
 * function for each kind of encoding. Each checks the length first, then turns the bytes into
 * numbers and tests those, and returns the first failure as an Error with a fixed text. The
 * Ed25519 and X25519 checks double the point three times to find small orders; the NIST check
 * needs just the range and the curve equation. Nothing is kept between calls.
 */
#include "ssh/point_check.h"

#include <string>

#include "ssh/crypto.h"

namespace ssh {

namespace {

// Little-endian bytes, as both 25519 encodings write their numbers.
MpiPtr fromLittleEndian(std::string_view le) {
  // mpiFromBytes reads the most significant byte first, so the bytes are reversed.
  std::string be(le.rbegin(), le.rend());
  return mpiFromBytes(be);
}

// 2^192 itself has 193 bits, so at most 192 bits means strictly below it; zero counts as below
// too.
bool below2To192(gcry_mpi_t v) { return gcry_mpi_get_nbits(v) <= 192; }

// p = 2^255 - 19, the field of both the Edwards and the Montgomery curve.
constexpr char kP25519[] = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
// Edwards d = -121665/121666 mod p.
constexpr char kEdD[] = "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3";

struct EdPoint {
  MpiPtr X, Y;
};

// The complete addition law of the twisted Edwards curve with a = -1; it
// has no exceptional cases, so doubling needs no formula of its own.
EdPoint edAdd(const EdPoint& a, const EdPoint& b, gcry_mpi_t d, gcry_mpi_t p) {
  // Both inputs must be on the curve. The result goes into new numbers, so a and b may be the same
  // point, as they are when doubling.
  MpiPtr xx = mpiNew(), yy = mpiNew(), xy = mpiNew(), yx = mpiNew(), t = mpiNew(), one = mpiFromUint(1);
  gcry_mpi_mulm(xx.get(), a.X.get(), b.X.get(), p);
  gcry_mpi_mulm(yy.get(), a.Y.get(), b.Y.get(), p);
  gcry_mpi_mulm(xy.get(), a.X.get(), b.Y.get(), p);
  gcry_mpi_mulm(yx.get(), a.Y.get(), b.X.get(), p);
  gcry_mpi_mulm(t.get(), xx.get(), yy.get(), p);
  gcry_mpi_mulm(t.get(), t.get(), d, p);  // d x1 x2 y1 y2
  // For points on the curve neither 1 + t nor 1 - t can be zero, because d is not a square mod p.
  // That is why the inversions below go unchecked.
  MpiPtr denX = mpiNew(), denY = mpiNew();
  gcry_mpi_addm(denX.get(), one.get(), t.get(), p);
  gcry_mpi_subm(denY.get(), one.get(), t.get(), p);
  gcry_mpi_invm(denX.get(), denX.get(), p);
  gcry_mpi_invm(denY.get(), denY.get(), p);
  EdPoint r{mpiNew(), mpiNew()};
  gcry_mpi_addm(r.X.get(), xy.get(), yx.get(), p);
  gcry_mpi_mulm(r.X.get(), r.X.get(), denX.get(), p);
  // The sum yy + xx stands for yy - a xx with a = -1.
  gcry_mpi_addm(r.Y.get(), yy.get(), xx.get(), p);
  gcry_mpi_mulm(r.Y.get(), r.Y.get(), denY.get(), p);
  return r;
}

const char* nistName(NistCurve c) {
  switch (c) {
    case NistCurve::P256:
      return "NIST P-256";
    case NistCurve::P384:
      return "NIST P-384";
    case NistCurve::P521:
      // P521 leaves the switch for the return at the end, so the function returns a name on every
      // path.
      break;
  }
  return "NIST P-521";
}

// 521 bits need 65 bytes and one bit more, hence 66.
size_t nistFieldBytes(NistCurve c) { return c == NistCurve::P256 ? 32 : c == NistCurve::P384 ? 48 : 66; }

}  // namespace

Status checkEd25519Point(std::string_view q) {
  if (q.size() != 32) return Error{"an Ed25519 key is 32 bytes"};
  MpiPtr p = mpiFromHex(kP25519), d = mpiFromHex(kEdD);
  // The top bit of the last byte is the low bit of x and not part of y, so it is read here and
  // then cleared before y is decoded.
  bool sign = (static_cast<unsigned char>(q[31]) & 0x80) != 0;
  std::string yBytes(q);
  yBytes[31] = static_cast<char>(yBytes[31] & 0x7f);
  MpiPtr y = fromLittleEndian(yBytes);
  if (gcry_mpi_cmp(y.get(), p.get()) >= 0) return Error{"Ed25519 point not canonical"};

  // x^2 = (y^2 - 1) / (d y^2 + 1); p = 5 mod 8 gives the square root as
  // w^((p+3)/8), times sqrt(-1) when that squares to -w.
  MpiPtr one = mpiFromUint(1), y2 = mpiNew(), u = mpiNew(), v = mpiNew(), w = mpiNew();
  gcry_mpi_mulm(y2.get(), y.get(), y.get(), p.get());
  gcry_mpi_subm(u.get(), y2.get(), one.get(), p.get());
  gcry_mpi_mulm(v.get(), d.get(), y2.get(), p.get());
  gcry_mpi_addm(v.get(), v.get(), one.get(), p.get());
  if (!gcry_mpi_invm(v.get(), v.get(), p.get())) return Error{"Ed25519 point not on the curve"};
  gcry_mpi_mulm(w.get(), u.get(), v.get(), p.get());
  MpiPtr x = mpiNew();
  // w = 0 means y is 1 or -1 and x is 0, which has no second root. A set sign bit would be another
  // encoding of the same point. x keeps the zero it was created with.
  if (gcry_mpi_cmp_ui(w.get(), 0) == 0) {
    if (sign) return Error{"Ed25519 point not canonical"};
  } else {
    MpiPtr e = mpiNew(), sq = mpiNew();
    // p + 3 = 2^255 - 16 divides by 8 without a remainder, so the shift is exact.
    gcry_mpi_add_ui(e.get(), p.get(), 3);
    gcry_mpi_rshift(e.get(), e.get(), 3);
    gcry_mpi_powm(x.get(), w.get(), e.get(), p.get());
    gcry_mpi_mulm(sq.get(), x.get(), x.get(), p.get());
    if (gcry_mpi_cmp(sq.get(), w.get()) != 0) {
      // 2 is not a square mod p, so i = 2^((p-1)/4) squares to -1. The same steps with 13 for p
      // and w = 10: x = 10^2 = 9, whose square is 3 = -10; i = 2^3 = 8; x = 9 * 8 = 7, and 7^2 =
      // 10.
      MpiPtr i = mpiNew(), two = mpiFromUint(2), e4 = mpiNew();
      gcry_mpi_sub_ui(e4.get(), p.get(), 1);
      gcry_mpi_rshift(e4.get(), e4.get(), 2);
      gcry_mpi_powm(i.get(), two.get(), e4.get(), p.get());
      gcry_mpi_mulm(x.get(), x.get(), i.get(), p.get());
      gcry_mpi_mulm(sq.get(), x.get(), x.get(), p.get());
      if (gcry_mpi_cmp(sq.get(), w.get()) != 0) return Error{"Ed25519 point not on the curve"};
    }
    // p is odd, so x and p - x differ in their low bit and exactly one of them fits the sign. x is
    // not zero here, so p - x stays below p.
    if ((gcry_mpi_test_bit(x.get(), 0) != 0) != sign) gcry_mpi_sub(x.get(), p.get(), x.get());
  }

  // Copies, because pt is overwritten by the doublings while x and y are still needed for the last
  // check.
  EdPoint pt{MpiPtr(gcry_mpi_copy(x.get())), MpiPtr(gcry_mpi_copy(y.get()))};
  // Three doublings give 8 times the point. That is the neutral element (0, 1) exactly when the
  // order divides 8.
  for (int i = 0; i < 3; ++i) pt = edAdd(pt, pt, d.get(), p.get());
  if (gcry_mpi_cmp_ui(pt.X.get(), 0) == 0 && gcry_mpi_cmp_ui(pt.Y.get(), 1) == 0)
    return Error{"Ed25519 point of small order"};
  // This comes after the order check, so (0, 1) is reported as small order although its
  // coordinates are small too.
  if (below2To192(x.get()) || below2To192(y.get())) return Error{"Ed25519 point with a coordinate below 2^192"};
  return okStatus();
}

Status checkNistPoint(NistCurve curve, std::string_view q) {
  size_t fb = nistFieldBytes(curve);
  // The length is compared first, so q[0] is not read from an empty input.
  if (q.size() != 1 + 2 * fb || q[0] != 4) return Error{"malformed point"};
  gcry_ctx_t raw = nullptr;
  if (gcry_mpi_ec_new(&raw, nullptr, nistName(curve)) != 0) return Error{"curve parameters missing"};
  CtxPtr ctx(raw);
  // The last argument asks for copies, which the MpiPtrs own and free apart from the context.
  MpiPtr p(gcry_mpi_ec_get_mpi("p", ctx.get(), 1)), a(gcry_mpi_ec_get_mpi("a", ctx.get(), 1)),
      b(gcry_mpi_ec_get_mpi("b", ctx.get(), 1));
  if (!p || !a || !b) return Error{"curve parameters missing"};
  MpiPtr x = mpiFromBytes(q.substr(1, fb)), y = mpiFromBytes(q.substr(1 + fb, fb));
  // The equation below works modulo p and could not tell x = p from x = 0.
  if (gcry_mpi_cmp(x.get(), p.get()) >= 0 || gcry_mpi_cmp(y.get(), p.get()) >= 0)
    return Error{"point coordinate not below p"};
  // y^2 = x^3 + a x + b
  MpiPtr lhs = mpiNew(), rhs = mpiNew();
  gcry_mpi_mulm(lhs.get(), y.get(), y.get(), p.get());
  // The right side is built as (x^2 + a) x + b, which saves a multiplication.
  gcry_mpi_mulm(rhs.get(), x.get(), x.get(), p.get());
  gcry_mpi_addm(rhs.get(), rhs.get(), a.get(), p.get());
  gcry_mpi_mulm(rhs.get(), rhs.get(), x.get(), p.get());
  gcry_mpi_addm(rhs.get(), rhs.get(), b.get(), p.get());
  if (gcry_mpi_cmp(lhs.get(), rhs.get()) != 0) return Error{"point not on the curve"};
  return okStatus();
}

Status checkX25519Value(std::string_view u) {
  if (u.size() != 32) return Error{"an X25519 value is 32 bytes"};
  // RFC 7748: the top bit is ignored and values up to 2^255 - 1 taken
  // modulo p, so the check looks at the number the ladder will use.
  std::string bytes(u);
  bytes[31] = static_cast<char>(bytes[31] & 0x7f);
  MpiPtr p = mpiFromHex(kP25519);
  MpiPtr x = fromLittleEndian(bytes);
  // Values from p upwards are reduced, not refused: p + 1 becomes 1 and is judged as 1.
  gcry_mpi_mod(x.get(), x.get(), p.get());
  // Three x-only doublings (X:Z) -> ((X^2-Z^2)^2 : 4XZ(X^2+AXZ+Z^2)):
  // Z reaches 0 exactly when 8u is the point at infinity, for the curve and
  // its twist alike.
  MpiPtr X(gcry_mpi_copy(x.get())), Z = mpiFromUint(1), A = mpiFromUint(486662);
  MpiPtr xx = mpiNew(), zz = mpiNew(), xz = mpiNew(), t = mpiNew(), four = mpiFromUint(4);
  for (int i = 0; i < 3; ++i) {
    // The three products are taken before X and Z are overwritten. Once Z is 0 it stays 0, as xz
    // is then 0 too. For u = 0 the first round gives X = 1, Z = 0; for u = 1 it gives X = 0, and
    // the second round brings Z to 0.
    gcry_mpi_mulm(xx.get(), X.get(), X.get(), p.get());
    gcry_mpi_mulm(zz.get(), Z.get(), Z.get(), p.get());
    gcry_mpi_mulm(xz.get(), X.get(), Z.get(), p.get());
    gcry_mpi_subm(t.get(), xx.get(), zz.get(), p.get());
    gcry_mpi_mulm(X.get(), t.get(), t.get(), p.get());
    gcry_mpi_mulm(t.get(), A.get(), xz.get(), p.get());
    gcry_mpi_addm(t.get(), t.get(), xx.get(), p.get());
    gcry_mpi_addm(t.get(), t.get(), zz.get(), p.get());
    gcry_mpi_mulm(t.get(), t.get(), xz.get(), p.get());
    gcry_mpi_mulm(Z.get(), t.get(), four.get(), p.get());
  }
  if (gcry_mpi_cmp_ui(Z.get(), 0) == 0) return Error{"X25519 value of small order"};
  return okStatus();
}

}  // namespace ssh
