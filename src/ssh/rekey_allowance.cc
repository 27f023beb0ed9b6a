#include "ssh/rekey_allowance.h"

#include <algorithm>

namespace ssh {

RekeyAllowance startAllowance(std::chrono::steady_clock::time_point now) {
  RekeyAllowance a;
  a.Refilled = now;
  return a;
}

void connectionStarted(RekeyAllowance& a, std::chrono::steady_clock::time_point now) {
  a.Refilled = std::max(a.Refilled, now);
}

namespace {

void refill(RekeyAllowance& a, std::chrono::steady_clock::time_point now) {
  CpuNanos passed = 0;
  if (now > a.Refilled) passed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - a.Refilled).count();
  uint64_t fresh = a.Consumed > a.ConsumedSeen ? a.Consumed - a.ConsumedSeen : 0;
  // In doubles: an hour of quiet or a TiB of data must not overflow.
  double earned = double(passed) * kRekeyTimeShare + double(fresh) * double(kRekeyCpuPerMiB) / double(1u << 20);
  a.Earned = CpuNanos(std::min(double(kRekeyBurst), double(a.Earned) + earned));
  a.Ceiling = CpuNanos(std::min(double(kRekeyBurst), double(a.Ceiling) + double(passed) * kRekeyCeilingShare));
  a.ConsumedSeen = std::max(a.ConsumedSeen, a.Consumed);
  a.Refilled = std::max(a.Refilled, now);
}

}  // namespace

bool mayStartExchange(RekeyAllowance& a, std::chrono::steady_clock::time_point now) {
  refill(a, now);
  if (a.Earned > 0 && a.Ceiling > 0) return true;
  ++a.Refusals;
  return false;
}

void chargeExchange(RekeyAllowance& a, CpuNanos cpu) {
  CpuNanos c = std::max(cpu, kRekeyMinCharge);
  a.Earned -= c;
  a.Ceiling -= c;
}

void chargeFirstExchange(RekeyAllowance& a, CpuNanos cpu, std::chrono::steady_clock::time_point now) {
  refill(a, now);
  CpuNanos c = std::max(cpu, kRekeyMinCharge);
  auto charge = [c](CpuNanos& left) {
    if (left >= 0)
      left = std::max<CpuNanos>(0, left - c);
    else
      left = std::min(left, std::max(-kRekeyBurst, left - c));
  };
  charge(a.Earned);
  charge(a.Ceiling);
}

}  // namespace ssh
