#include "ssh/crypto.h"

#include <cstdarg>
#include <cstdio>

#include "platform/console.h"

namespace {

// What libgcrypt says just before it aborts the process, as our own
// console line: the operator sees why pelmo ended.
void sayFatal(const std::string& what) { consoleLastWords("\n[Error] 加密库内部错误，程序终止: " + what + "\n"); }

void onFatal(void*, int err, const char* text) {
  sayFatal(text != nullptr ? text : gcry_strerror(err));
}

}  // namespace

// libgcrypt's own notes (on Windows it advises on entropy sources) would
// land on the operator's console between our messages; only its last words
// before an abort are shown.
void gcryptLog(void*, int level, const char* fmt, va_list args) {
  if (level != GCRY_LOG_FATAL && level != GCRY_LOG_BUG) return;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  sayFatal(text);
}

void cryptoInit() {
  // A guarded static rather than std::call_once: mingw's call_once passes
  // its callable through emulated thread-local storage, a path that has
  // hung new threads under wine before.
  static const bool done = [] {
    gcry_set_log_handler(gcryptLog, nullptr);
    gcry_set_fatalerror_handler(onFatal, nullptr);
    gcry_check_version(nullptr);
    // No secure memory pool: its fixed size would limit concurrent tasks,
    // and key material is wiped by its owners instead.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)done;
}

std::string gcryText(gcry_error_t err) { return gcry_strerror(err); }

std::string digest(int algo, std::string_view data) {
  std::string out(gcry_md_get_algo_dlen(algo), '\0');
  gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
  return out;
}

MpiPtr mpiFromBytes(std::string_view bytes) {
  gcry_mpi_t m = nullptr;
  if (bytes.empty()) return MpiPtr(gcry_mpi_new(0));
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0) return MpiPtr(gcry_mpi_new(0));
  return MpiPtr(m);
}

MpiPtr mpiFromHex(const char* hex) {
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_HEX, hex, 0, nullptr) != 0) return MpiPtr(gcry_mpi_new(0));
  return MpiPtr(m);
}

MpiPtr mpiFromUint(unsigned long v) { return MpiPtr(gcry_mpi_set_ui(nullptr, v)); }

MpiPtr mpiNew() { return MpiPtr(gcry_mpi_new(0)); }

std::string mpiToBytes(gcry_mpi_t m) {
  size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m) != 0) return {};
  std::string out(n, '\0');
  if (n > 0 && gcry_mpi_print(GCRYMPI_FMT_USG, reinterpret_cast<unsigned char*>(out.data()), n, &n, m) != 0)
    return {};
  out.resize(n);
  // Zero prints as one zero byte; the minimal form is empty.
  if (out.size() == 1 && out[0] == 0) out.clear();
  return out;
}

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}
