// SHA-1 and HMAC-SHA1 (from libgcrypt), only for matching hashed known_hosts entries (their
// format fixes the algorithm); nothing security-relevant is signed with it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest sha1(std::string_view data);
Sha1Digest hmacSha1(std::string_view key, std::string_view data);
