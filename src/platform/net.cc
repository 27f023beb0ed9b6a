#include "platform/net.h"

namespace {
Error addrError(std::string_view address, std::string_view why) {
  std::string m = "address ";
  m += address;
  m += ": ";
  m += why;
  return Error{std::move(m)};
}
}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return addrError(address, "missing ']' in address");
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return addrError(address, "missing port in address");
    if (rest.front() != ':') return addrError(address, "unexpected text after ']' in address");
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return addrError(address, "missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return addrError(address, "too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return addrError(address, "unexpected bracket in address");
  }
  if (host.empty()) return addrError(address, "missing host in address");
  if (port.empty()) return addrError(address, "missing port in address");
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) return addrError(address, "invalid port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return addrError(address, "invalid port");
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

Error connectFailed(std::string_view address, const ConnectFailures& failures) {
  std::string reasons;
  // With one address the address is already named in front.
  if (failures.size() == 1) reasons = failures[0].second;
  for (size_t i = 0; failures.size() > 1 && i < failures.size(); ++i) {
    if (i > 0) reasons += "; ";
    reasons += failures[i].first + ": " + failures[i].second;
  }
  if (reasons.empty()) reasons = "timed out";
  std::string m = "dial tcp ";
  m += address;
  m += ": connect: ";
  m += reasons;
  return Error{std::move(m)};
}
