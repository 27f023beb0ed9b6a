// ML-KEM-768 (FIPS 203): key generation and decapsulation with implicit
// rejection, for the lattice half of the hybrid key exchange. Hashes and
// XOFs (SHA3-256, SHA3-512, SHAKE-128, SHAKE-256) come from libgcrypt and
// the random bytes from randomBytes (crypto.h), as for the rest of the key
// exchange; the lattice arithmetic is ours because libgcrypt gains
// ML-KEM only in 1.11 and our platforms ship 1.10.
//
// Replacing this module: the three calls below take the arguments of
// libgcrypt 1.11's gcry_kem_keypair, gcry_kem_encap and gcry_kem_decap with
// GCRY_KEM_MLKEM768 and return a gcry_error_t as they do, and the sizes are
// those of GCRY_KEM_MLKEM768_{PUBKEY,SECKEY,CIPHER,SHARED}_LEN. Once the
// platform ships 1.11 (Debian and the mingw-w64 build), each call becomes the
// library's with the same arguments, kex_hybrid.cc keeps its code, this file
// pair goes, and the known-answer tests in mlkem_test.cc move to drive the
// library through the same calls (the deterministic *Derand entry points are
// then dropped: the library keeps its own known-answer tests). The
// library's calls draw from its own generator, which the Windows build keeps
// unused (random_windows.cc, random_windows_test.cc tells): check that first.
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>

namespace ssh {

enum class KemAlgo { Mlkem768 };

constexpr size_t kMlkem768PublicLen = 1184;     // encapsulation key
constexpr size_t kMlkem768SecretLen = 2400;     // decapsulation key
constexpr size_t kMlkem768CiphertextLen = 1088;
constexpr size_t kMlkem768SharedLen = 32;

// A fresh key pair from randomBytes. Fails with GPG_ERR_INV_ARG for a
// wrong length. The caller owns the secret key and wipes it.
gcry_error_t kemKeypair(KemAlgo algo, void* pubkey, size_t pubkeyLen, void* seckey, size_t seckeyLen);

// The shared secret for a ciphertext under our secret key. Any ciphertext
// of the right length gives a secret (a wrong one gives the implicit
// rejection value, in constant time); a wrong length, a secret key whose
// stored hash does not match, or optional data fail. Thread-safe.
gcry_error_t kemDecap(KemAlgo algo, const void* seckey, size_t seckeyLen, const void* ciphertext,
                      size_t ciphertextLen, void* shared, size_t sharedLen, const void* optional,
                      size_t optionalLen);

// Encapsulation to a public key, for the server side of tests; pelmo never
// encapsulates. An encapsulation key that fails FIPS 203's modulus check is
// refused with GPG_ERR_INV_VALUE.
gcry_error_t kemEncap(KemAlgo algo, const void* pubkey, size_t pubkeyLen, void* ciphertext, size_t ciphertextLen,
                      void* shared, size_t sharedLen, const void* optional, size_t optionalLen);

// FIPS 203's ML-KEM.KeyGen_internal(d, z) and ML-KEM.Encaps_internal(ek, m):
// the deterministic cores, for the known-answer tests. They fail only when
// libgcrypt cannot open a hash, or (encapsulation) on a key that fails the
// modulus check.
gcry_error_t mlkemKeypairDerand(const uint8_t d[32], const uint8_t z[32], uint8_t pubkey[kMlkem768PublicLen],
                                uint8_t seckey[kMlkem768SecretLen]);
gcry_error_t mlkemEncapDerand(const uint8_t pubkey[kMlkem768PublicLen], const uint8_t m[32],
                              uint8_t ciphertext[kMlkem768CiphertextLen], uint8_t shared[kMlkem768SharedLen]);

}  // namespace ssh
