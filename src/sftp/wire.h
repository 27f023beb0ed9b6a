// SFTP packets use the common big-endian encoding.
#pragma once

#include "common/wire.h"

namespace sftp {
using wire::getString;
using wire::getU32;
using wire::getU64;
using wire::getU8;
using wire::loadU32;
using wire::putString;
using wire::putU32;
using wire::putU64;
using wire::putU8;
}  // namespace sftp
