#include "ssh/rekey_allowance.h"

#include <algorithm>

namespace ssh {

RekeyAllowance startAllowance(std::chrono::steady_clock::time_point now) {
  RekeyAllowance a;
  a.Refilled = now;
  return a;
}

bool takeServerExchange(RekeyAllowance& a, uint64_t bytesReceived, std::chrono::steady_clock::time_point now,
                        double cost) {
  double earned = 0;
  if (bytesReceived > a.BytesSeen) earned += double(bytesReceived - a.BytesSeen) / double(kRekeyBytesPerCredit);
  if (now > a.Refilled)
    earned += std::chrono::duration<double>(now - a.Refilled) / std::chrono::duration<double>(kRekeyTimePerCredit);
  a.Credits = std::min(kRekeyBurst, a.Credits + earned);
  a.BytesSeen = std::max(a.BytesSeen, bytesReceived);
  a.Refilled = std::max(a.Refilled, now);
  if (a.Credits < cost) return false;
  a.Credits -= cost;
  return true;
}

}  // namespace ssh
