// Random bytes from libgcrypt's generator.
#include "ssh/crypto.h"

void randomBytes(void* out, size_t len) { gcry_randomize(out, len, GCRY_STRONG_RANDOM); }

void nonceBytes(void* out, size_t len) { gcry_create_nonce(out, len); }
