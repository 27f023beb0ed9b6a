// User authentication (RFC 4252) as we use it: the "ssh-userauth" service,
// a "none" request, then at most one "password" request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ssh {

std::string serviceRequest(std::string_view service);
std::string noneRequest(std::string_view user);
std::string passwordRequest(std::string_view user, std::string_view password);

struct AuthReply {
  enum Kind { Success, Failure, Banner, ChangeRequest, ServiceAccept, Other, Malformed } What = Malformed;
  std::vector<std::string> Methods;  // Failure: the methods that can continue
  bool Partial = false;              // Failure: partial success
};

AuthReply parseAuthReply(std::string_view payload);

}  // namespace ssh
