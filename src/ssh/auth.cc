#include "ssh/auth.h"

#include "ssh/codec.h"
#include "ssh/messages.h"

namespace ssh {

std::string serviceRequest(std::string_view service) {
  std::string m;
  putU8(m, kMsgServiceRequest);
  putString(m, service);
  return m;
}

namespace {
std::string requestHead(std::string_view user, std::string_view method) {
  std::string m;
  putU8(m, kMsgUserauthRequest);
  putString(m, user);
  putString(m, "ssh-connection");
  putString(m, method);
  return m;
}
}  // namespace

std::string noneRequest(std::string_view user) { return requestHead(user, "none"); }

std::string passwordRequest(std::string_view user, std::string_view password) {
  std::string m = requestHead(user, "password");
  putBool(m, false);
  putString(m, password);
  return m;
}

AuthReply parseAuthReply(std::string_view p) {
  AuthReply r;
  std::string_view in = p;
  uint8_t type;
  if (!getU8(in, type)) return r;
  switch (type) {
    case kMsgUserauthSuccess:
      r.What = AuthReply::Success;
      return r;
    case kMsgServiceAccept:
      r.What = AuthReply::ServiceAccept;
      return r;
    case kMsgUserauthBanner:
      r.What = AuthReply::Banner;
      return r;
    case kMsgUserauthPasswdChangereq:
      r.What = AuthReply::ChangeRequest;
      return r;
    case kMsgUserauthFailure: {
      std::string_view methods;
      if (!getString(in, methods) || nameListTooLong(methods) || !getBool(in, r.Partial)) return r;
      r.Methods = splitNameList(methods);
      r.What = AuthReply::Failure;
      return r;
    }
    default:
      r.What = AuthReply::Other;
      return r;
  }
}

}  // namespace ssh
