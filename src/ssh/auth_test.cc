#include "ssh/auth.h"

#include <gtest/gtest.h>

#include "ssh/codec.h"
#include "ssh/messages.h"

namespace ssh {
namespace {

std::string failure(std::string_view methods, bool partial) {
  std::string m;
  putU8(m, kMsgUserauthFailure);
  putString(m, methods);
  putBool(m, partial);
  return m;
}

std::string withText(uint8_t type, std::string_view text) {
  std::string m;
  putU8(m, type);
  putString(m, text);
  putString(m, "");
  return m;
}

TEST(Auth, ParseReplies) {
  using K = AuthReply::Kind;
  struct Case {
    const char* What;
    std::string Payload;
    K Kind;
    std::vector<std::string> Methods;
    bool Partial;
  } cases[] = {
      {"success", std::string(1, static_cast<char>(kMsgUserauthSuccess)), K::Success, {}, false},
      {"failure", failure("publickey,password", false), K::Failure, {"publickey", "password"}, false},
      {"partial success", failure("password", true), K::Failure, {"password"}, true},
      {"failure, no methods left", failure("", false), K::Failure, {}, false},
      {"banner", withText(kMsgUserauthBanner, "Welcome\n"), K::Banner, {}, false},
      {"password change", withText(kMsgUserauthPasswdChangereq, "expired"), K::ChangeRequest, {}, false},
      {"service accept", withText(kMsgServiceAccept, "ssh-userauth"), K::ServiceAccept, {}, false},
      {"other", withText(kMsgChannelData, "x"), K::Other, {}, false},
      {"empty", "", K::Malformed, {}, false},
      {"failure without partial flag", failure("password", false).substr(0, 13), K::Malformed, {}, false},
      {"failure cut in the list", failure("password", false).substr(0, 7), K::Malformed, {}, false},
      {"failure alone", std::string(1, static_cast<char>(kMsgUserauthFailure)), K::Malformed, {}, false},
      {"failure with a list of too many names", failure(std::string(kMaxListNames, ',') + "password", false),
       K::Malformed, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    AuthReply r = parseAuthReply(c.Payload);
    EXPECT_EQ(r.What, c.Kind);
    EXPECT_EQ(r.Methods, c.Methods);
    EXPECT_EQ(r.Partial, c.Partial);
  }
}

TEST(Auth, Requests) {
  std::string service;
  putU8(service, kMsgServiceRequest);
  putString(service, "ssh-userauth");
  EXPECT_EQ(serviceRequest("ssh-userauth"), service);

  std::string head;
  putU8(head, kMsgUserauthRequest);
  putString(head, "alice");
  putString(head, "ssh-connection");
  std::string none = head, password = head;
  putString(none, "none");
  putString(password, "password");
  putBool(password, false);
  putString(password, std::string("p\0w", 3));
  EXPECT_EQ(noneRequest("alice"), none);
  EXPECT_EQ(passwordRequest("alice", std::string("p\0w", 3)), password);
}

}  // namespace
}  // namespace ssh
