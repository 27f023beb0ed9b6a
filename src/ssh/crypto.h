// Owners of libgcrypt handles, and the few primitives the SSH layer uses
// directly. Every cryptographic operation of the program goes through
// libgcrypt; nothing here computes anything itself. The one exception is
// where the Windows build's random bytes come from (random_windows.cc).
#pragma once

#include <gcrypt.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

// Initialises libgcrypt once per process; safe from any thread.
void cryptoInit();
// The log handler cryptoInit installs, for a test that listens to
// libgcrypt's log for a while to put back.
void gcryptLog(void*, int level, const char* fmt, va_list args);

struct CipherFree {
  void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
struct MacFree {
  void operator()(gcry_mac_hd_t h) const { gcry_mac_close(h); }
};
struct MdFree {
  void operator()(gcry_md_hd_t h) const { gcry_md_close(h); }
};
struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
struct PointFree {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};

using CipherPtr = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherFree>;
using MacPtr = std::unique_ptr<std::remove_pointer_t<gcry_mac_hd_t>, MacFree>;
using MdPtr = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, MdFree>;
using SexpPtr = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;
using MpiPtr = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiFree>;
using PointPtr = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, PointFree>;
using CtxPtr = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, CtxFree>;

// The library's text for an error code, for messages.
std::string gcryText(gcry_error_t err);

// Strong randomness, for keys, and unpredictable but cheap bytes, for
// padding. Every random byte the SSH layer uses comes through these two
// (random_posix.cc, random_windows.cc): nothing else may ask libgcrypt for
// random bytes or call one of its functions that draws them itself (key
// generation, signing, blinding), or under wine the reason for
// random_windows.cc comes back.
void randomBytes(void* out, size_t len);
void nonceBytes(void* out, size_t len);

// One-shot hash with a GCRY_MD_* algorithm.
std::string digest(int algo, std::string_view data);

// Unsigned big-endian bytes to an MPI, and back (minimal length, no sign).
MpiPtr mpiFromBytes(std::string_view bytes);
std::string mpiToBytes(gcry_mpi_t m);
// An MPI from a hex constant, from a small number, and a zero to write into.
MpiPtr mpiFromHex(const char* hex);
MpiPtr mpiFromUint(unsigned long v);
MpiPtr mpiNew();

// Wipes a buffer that held secret material.
void wipe(std::string& s);
