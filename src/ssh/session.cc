// The session glue: known_hosts lookup for the host-key check, the login
// sequence, and the SFTP channel as a byte stream over the transport.
#include "ssh/session.h"

#include <algorithm>
#include <cstring>

#include "common/base64.h"
#include "common/limits.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/utf16.h"
#include "ssh/auth.h"
#include "ssh/channel.h"
#include "ssh/channel_input.h"
#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/hostkey.h"
#include "ssh/known_hosts.h"
#include "ssh/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

Error handshakeError(std::string_view cause) { return Error{"ssh: handshake failed: " + std::string(cause)}; }

Result<std::string> readKnownHosts(const std::string& path, bool& missing) {
  missing = false;
  auto f = openForRead(path);
  if (!f.ok()) {
    auto info = statPath(path);
    missing = info.ok() && !info->Exists;
    return f.error();
  }
  std::string content;
  char buf[16384];
  constexpr size_t kMax = 64u << 20;
  for (;;) {
    auto n = readSome(*f, buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    content.append(buf, *n);
    if (content.size() > kMax) return Error{"read " + path + ": file too large"};
  }
  return fileTextAsUtf8(content);
}

struct KnownHosts {
  std::string Content;
  bool Missing = false;
  bool TxtBeside = false;  // missing, but "known_hosts.txt" is there
  std::string ReadError;
};

// What the refusal offers the operator to add: the line for known_hosts,
// but only for a blob that is a key. Any other blob (a server can pad one
// to hundreds of KB) is quoted cut, like all text a server sends.
std::string offerText(std::string_view name, std::string_view shownType, std::string_view blob,
                      std::string_view lead) {
  if (auto key = ssh::parseHostKey(blob); !key.ok()) {
    std::string b64 = base64Encode(blob);
    std::string shown = shownServerText(b64);
    return "That key cannot be added: its blob of " + std::to_string(blob.size()) + " bytes is not a valid " +
           std::string(shownType) + " key (" + key.error().Message + "); its base64, " +
           (shown.size() < b64.size() ? "cut to " + std::to_string(shown.size()) + " of " +
                                            std::to_string(b64.size()) + " bytes"
                                      : std::to_string(b64.size()) + " bytes") +
           ": " + shown;
  }
  return std::string(lead) + std::string(name) + " " + std::string(shownType) + " " + base64Encode(blob);
}

std::string lineList(const std::vector<size_t>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size() && i < 5; ++i) out += (i ? ", " : "") + std::to_string(lines[i]);
  if (lines.size() > 5) out += ", ...";
  return out;
}

Status checkHostKey(std::string_view type, std::string_view blob, const SshTarget& t, const KnownHosts& kh) {
  std::string name = knownHostsName(t.Addr);
  std::string fp = ssh::fingerprintSha256(blob);
  // The type is the server's text: shown, it must not reach the terminal raw.
  std::string shownType = replaceControlChars(type);
  std::string keyText = shownType + " key " + fp;
  auto offer = [&](std::string_view lead) { return offerText(name, shownType, blob, lead); };
  if (!kh.ReadError.empty()) {
    // Notepad adds ".txt", and Explorer hides it.
    if (kh.TxtBeside)
      return Error{"host key verification failed: there is no known_hosts file beside tasks.txt, but there is a "
                   "known_hosts.txt: rename it to known_hosts, without .txt (ren known_hosts.txt known_hosts); "
                   "the server offered the " + keyText + ". " +
                   offer("If that is the right key, the file needs this line: ")};
    if (kh.Missing)
      return Error{"host key verification failed: there is no known_hosts file beside tasks.txt, so " + name +
                   " cannot be checked; the server offered the " + keyText + ". " +
                   offer("If that is the right key, create known_hosts with this line: ")};
    return Error{"host key verification failed: cannot read known_hosts: " + kh.ReadError};
  }
  if (knownHostsIsUtf16(kh.Content))
    return Error{"host key verification failed: known_hosts is saved as UTF-16 (\"Unicode\") without a byte "
                 "order mark, which cannot be read; save it as UTF-8 or ANSI, for example in Notepad with File, "
                 "Save As, Encoding UTF-8. The server offered the " + keyText + ". " +
                 offer("If that is the right key, the file needs this line: ")};
  // A line PowerShell 5.1's >> appended in UTF-16 is unreadable: said
  // with every refusal, since the key it holds may be the one offered.
  std::vector<size_t> utf16 = knownHostsUtf16Lines(kh.Content);
  std::string utf16Text;
  if (!utf16.empty())
    utf16Text = "its line" + std::string(utf16.size() > 1 ? "s " : " ") + lineList(utf16) +
                (utf16.size() > 1 ? " are" : " is") +
                " UTF-16 inside a UTF-8 file (what Windows PowerShell 5.1's >> appends), which cannot be read. "
                "Delete such lines (in Notepad) and add the key with Add-Content -Encoding ASCII known_hosts "
                "'LINE' in PowerShell, or echo LINE>> known_hosts in a command prompt, never with PowerShell's "
                ">>.";
  switch (matchKnownHosts(kh.Content, name, type, blob)) {
    case HostKeyMatch::Known:
      return okStatus();
    case HostKeyMatch::Unknown:
      if (!utf16.empty())
        // Added the same way again, the line would fail the same way.
        return Error{"host key verification failed: " + name + " is not in known_hosts; " + utf16Text +
                     " The server offered the " + keyText + ". " + offer("If that is the right key, LINE is: ")};
      return Error{"host key verification failed: " + name + " is not in known_hosts; the server offered the " +
                   keyText + ". " + offer("If that is the right key, add this line to known_hosts: ")};
    case HostKeyMatch::Changed:
      return Error{"host key verification failed: WARNING: the " + shownType + " host key of " + name +
                   " has changed; it is now " + fp +
                   " and matches no key in known_hosts. This may be an attack (someone intercepting the "
                   "connection); ask the server's administrator whether the key was replaced before you change "
                   "known_hosts" + (utf16.empty() ? "" : ". Besides, " + utf16Text)};
    case HostKeyMatch::OtherType:
      return Error{"host key verification failed: WARNING: known_hosts lists " + name +
                   " with keys of another type, but the server offered the " + keyText +
                   ". This may be an attack (someone intercepting the connection); ask the server's "
                   "administrator which keys the server has before you change known_hosts" +
                   (utf16.empty() ? "" : ". Besides, " + utf16Text)};
    case HostKeyMatch::Revoked:
      return Error{"host key verification failed: the " + keyText + " of " + name +
                   " is marked as revoked in known_hosts"};
  }
  return Error{"host key verification failed"};
}

}  // namespace

struct SshState {
  std::unique_ptr<ssh::Transport> Transport;
  ssh::ChannelState Channel;
  bool ChannelOpened = false;
  // The subsystem request's answer, wherever the pump meets it.
  enum class Subsystem { NotAsked, Pending, Ok, Refused } SubsystemReply = Subsystem::NotAsked;
  // Channel data received but not yet read (bounded by the window).
  ssh::ChannelInput In;
  // The unread rest of the data message read last, where the transport
  // decrypted it: read from there, it is copied once, to the reader. Valid
  // until the transport reads again, so pumpOne first moves it into In.
  std::string_view Rest;
};

namespace {

const char kRefused[] = "ssh: unable to authenticate, attempted methods ";
const char kNoMore[] = ", no supported methods remain";

Status login(ssh::Transport& tr, const SshTarget& t, Clock::time_point deadline) {
  if (auto s = tr.send(ssh::serviceRequest("ssh-userauth"), deadline); !s.ok()) return s;
  // The "none" request follows without waiting for the accept: a server
  // handles them in order, and a long line saves a round trip.
  if (auto s = tr.send(ssh::noneRequest(t.User), deadline); !s.ok()) return s;
  for (;;) {
    auto m = tr.next(deadline);
    if (!m.ok()) return m.error();
    auto r = ssh::parseAuthReply(*m);
    if (r.What == ssh::AuthReply::ServiceAccept) break;
    if (r.What != ssh::AuthReply::Banner)
      return Error{"unexpected message " + std::to_string(uint8_t((*m)[0])) + " in reply to the service request"};
  }
  bool triedPassword = false;
  for (;;) {
    auto m = tr.next(deadline);
    if (!m.ok()) return m.error();
    auto r = ssh::parseAuthReply(*m);
    switch (r.What) {
      case ssh::AuthReply::Banner:
        continue;  // read and dropped
      case ssh::AuthReply::Success:
        return okStatus();
      case ssh::AuthReply::Failure:
        if (!triedPassword && !r.Partial &&
            std::find(r.Methods.begin(), r.Methods.end(), "password") != r.Methods.end()) {
          triedPassword = true;
          std::string req = ssh::passwordRequest(t.User, t.Pass);
          Status s = tr.send(req, deadline);
          wipe(req);
          if (!s.ok()) return s;
          continue;
        }
        [[fallthrough]];
      case ssh::AuthReply::ChangeRequest:
        // A partial success or a demand for a new password is a refusal too.
        return Error{std::string(kRefused) + (triedPassword ? "[none password]" : "[none]") + kNoMore};
      default:
        return Error{"unexpected message " + std::to_string(uint8_t((*m)[0])) + " during login"};
    }
  }
}

// Reads one message of the connection layer and applies it. Channel data
// goes to `dst` (up to `cap` bytes, counted in `delivered`) when given,
// the rest into the state's buffer. Returns no event, without waiting for a
// message, once a key exchange lets us send again: what waited for it (a
// window adjust, a write) goes out before we wait for the server.
Result<ssh::ChannelEvent> pumpOne(SshState& st, Clock::time_point deadline, char* dst = nullptr, size_t cap = 0,
                                  size_t* delivered = nullptr) {
  ssh::Transport& tr = *st.Transport;
  // Within the window, which all unread data was checked against, this fits.
  if (!st.Rest.empty() && !st.In.put(st.Rest)) return Error{"the server sent more than the channel window allows"};
  st.Rest = {};
  auto m = tr.nextUntilSendable(deadline);
  if (!m.ok()) return m.error();
  if (m->empty()) return ssh::ChannelEvent{};
  ssh::ChannelEvent ev = ssh::handleConnectionMessage(st.Channel, *m);
  if (ev.What == ssh::ChannelEvent::Data) {
    std::string_view d = ev.Bytes;
    if (dst != nullptr && st.In.unread() == 0) {
      size_t n = std::min(cap, d.size());
      std::memcpy(dst, d.data(), n);
      st.Channel.Consumed += static_cast<uint32_t>(n);
      *delivered = n;
      d.remove_prefix(n);
      // Left where it is for the next read, unless a reply or the next
      // message needs the transport first (then it joins In, above).
      st.Rest = d;
      d = {};
    }
    if (!d.empty() && !st.In.put(d)) return Error{"the server sent more than the channel window allows"};
    ev.Bytes = {};
  }
  if (ev.What == ssh::ChannelEvent::Fail) return Error{ev.Text};
  if (st.SubsystemReply == SshState::Subsystem::Pending) {
    if (ev.What == ssh::ChannelEvent::RequestOk) st.SubsystemReply = SshState::Subsystem::Ok;
    if (ev.What == ssh::ChannelEvent::RequestFailed) st.SubsystemReply = SshState::Subsystem::Refused;
  }
  if (ev.What == ssh::ChannelEvent::Unknown) {
    if (auto s = tr.sendUnimplemented(deadline); !s.ok()) return s.error();
  }
  if (!ev.Reply.empty()) {
    if (auto s = tr.send(ev.Reply, deadline); !s.ok()) return s.error();
  }
  return ev;
}

Status sendWindowAdjust(SshState& st, Clock::time_point deadline) {
  // Not while a key exchange would make the send wait (and hold what comes
  // meanwhile): the server sends no data after its KEXINIT, and the
  // consumed bytes go back with the next adjust.
  if (st.Transport->sendWaits()) return okStatus();
  std::string adj = ssh::takeWindowAdjust(st.Channel, ssh::AdjustFor::Alone);
  if (adj.empty()) return okStatus();
  return st.Transport->send(adj, deadline);
}

}  // namespace

SshSession::SshSession() = default;
SshSession::SshSession(SshSession&&) noexcept = default;
SshSession& SshSession::operator=(SshSession&&) noexcept = default;
SshSession::~SshSession() = default;

Result<SshSession> sshConnect(Socket sock, const SshTarget& t, std::chrono::milliseconds limit,
                              ssh::RekeyAllowance& rekeys) {
  cryptoInit();
  auto deadline = Clock::now() + limit;
  auto kh = std::make_shared<KnownHosts>();
  if (auto c = readKnownHosts(t.KnownHostsPath, kh->Missing); c.ok())
    kh->Content = std::move(c).value();
  else
    kh->ReadError = c.error().Message;
  if (kh->Missing) {
    auto txt = statPath(t.KnownHostsPath + ".txt");
    kh->TxtBeside = txt.ok() && txt->Exists;
  }
  auto prefs = ssh::defaultPreferences(knownKeyTypes(kh->Content, knownHostsName(t.Addr)));

  SshSession out;
  out.state_ = std::make_unique<SshState>();
  SshTarget target = t;
  auto check = [kh, target](std::string_view type, std::string_view blob) {
    return checkHostKey(type, blob, target, *kh);
  };
  out.state_->Transport = std::make_unique<ssh::Transport>(std::move(sock), std::move(prefs), check, rekeys);
  ssh::Transport& tr = *out.state_->Transport;
  if (auto s = tr.handshake(deadline); !s.ok()) return handshakeError(s.error().Message);
  if (auto s = login(tr, t, deadline); !s.ok()) return handshakeError(s.error().Message);
  return out;
}

struct ChannelState {
  SshState* Session = nullptr;
};

SshChannel::SshChannel() = default;
SshChannel::SshChannel(SshChannel&&) noexcept = default;
SshChannel& SshChannel::operator=(SshChannel&&) noexcept = default;
SshChannel::~SshChannel() = default;

Result<SshChannel> openSftpChannel(SshSession& session, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  SshState& st = *session.state();
  ssh::Transport& tr = *st.Transport;
  st.Channel = ssh::ChannelState{};
  if (auto s = tr.send(ssh::channelOpenMessage(st.Channel), deadline); !s.ok()) return Error{"ssh: " + s.error().Message};
  for (;;) {
    auto ev = pumpOne(st, deadline);
    if (!ev.ok()) return Error{"ssh: " + ev.error().Message};
    if (ev->What == ssh::ChannelEvent::OpenConfirmed) break;
    if (ev->What == ssh::ChannelEvent::OpenFailed)
      return Error{"ssh: rejected: " + ssh::rejectReason(ev->Reason) + " (" + shownServerText(ev->Text) + ")"};
  }
  st.ChannelOpened = true;
  if (auto s = tr.send(ssh::subsystemRequest(st.Channel, "sftp"), deadline); !s.ok())
    return Error{"ssh: " + s.error().Message};
  st.SubsystemReply = SshState::Subsystem::Pending;
  SshChannel out;
  out.state_ = std::make_unique<ChannelState>();
  out.state_->Session = &st;
  return out;
}

bool SshChannel::subsystemRefused() const {
  return state_->Session->SubsystemReply == SshState::Subsystem::Refused;
}

Status SshChannel::awaitSubsystem(std::chrono::milliseconds limit) {
  SshState& st = *state_->Session;
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (st.SubsystemReply == SshState::Subsystem::Ok) return okStatus();
    if (st.SubsystemReply == SshState::Subsystem::Refused) return Error{"ssh: subsystem request failed"};
    if (st.Channel.RemoteClosed) return Error{"ssh: subsystem request failed: the server closed the channel"};
    // SFTP data arriving first is kept for the reader.
    auto ev = pumpOne(st, deadline);
    if (!ev.ok()) return Error{"ssh: subsystem request failed: " + ev.error().Message};
  }
}

Result<size_t> SshChannel::read(char* buf, size_t cap, std::chrono::milliseconds timeout) {
  SshState& st = *state_->Session;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t n = st.In.take(buf, cap);
    if (n == 0 && !st.Rest.empty()) {
      n = std::min(cap, st.Rest.size());
      std::memcpy(buf, st.Rest.data(), n);
      st.Rest.remove_prefix(n);
    }
    if (n > 0) {
      st.Channel.Consumed += static_cast<uint32_t>(n);
      st.Transport->noteConsumed(n);
      // Given back at once: the server's room must not wait for our next
      // wait for data.
      if (auto s = sendWindowAdjust(st, deadline); !s.ok()) return s.error();
      return n;
    }
    if (st.Channel.RemoteEof || st.Channel.RemoteClosed) return size_t{0};
    if (auto s = sendWindowAdjust(st, deadline); !s.ok()) return s.error();  // dropped error output
    size_t delivered = 0;
    auto ev = pumpOne(st, deadline, buf, cap, &delivered);
    if (!ev.ok()) return ev.error();
    if (delivered > 0) {
      st.Transport->noteConsumed(delivered);
      if (auto s = sendWindowAdjust(st, deadline); !s.ok()) return s.error();
      return delivered;
    }
  }
}

bool SshChannel::readable() {
  SshState& st = *state_->Session;
  // Channel data already taken out of its packets, no more: bytes still on
  // the socket may be a message of another kind (an IGNORE, a window
  // adjust), and a read would wait for data behind them.
  return st.In.unread() > 0 || !st.Rest.empty();
}

Status SshChannel::write(std::string_view data) {
  SshState& st = *state_->Session;
  ssh::ChannelState& c = st.Channel;
  std::string msg;
  while (!data.empty()) {
    if (c.RemoteClosed || c.RemoteEof) return Error{"the server closed the channel"};
    // Waiting for window is bounded like any wait for the server.
    auto deadline = Clock::now() + limits::kSftpIdle;
    while (c.RemoteWindow == 0) {
      auto ev = pumpOne(st, deadline);
      if (!ev.ok()) return ev.error();
      if (c.RemoteClosed) return Error{"the server closed the channel"};
      // No window will come for a refused subsystem.
      if (st.SubsystemReply == SshState::Subsystem::Refused) return Error{"ssh: subsystem request failed"};
    }
    // During a key exchange the data still on its way is read here, into
    // the channel input, rather than held by the transport beside it: a
    // window's worth once, not twice.
    while (st.Transport->sendWaits()) {
      auto ev = pumpOne(st, deadline);
      if (!ev.ok()) return ev.error();
      if (c.RemoteClosed) return Error{"the server closed the channel"};
    }
    uint32_t maxPacket = std::min<uint32_t>(c.RemoteMaxPacket, ssh::kMaxPacket);
    if (maxPacket == 0) return Error{"the server allows no channel data"};
    size_t n = std::min<size_t>({data.size(), static_cast<size_t>(c.RemoteWindow), maxPacket});
    msg = ssh::dataHeader(c, static_cast<uint32_t>(n));
    msg.append(data.substr(0, n));
    std::string adj = ssh::takeWindowAdjust(c, ssh::AdjustFor::WithData);
    Status sent = adj.empty() ? st.Transport->send(msg, deadline) : st.Transport->send(adj, msg, deadline);
    if (!sent.ok()) return sent;
    c.RemoteWindow -= n;
    data.remove_prefix(n);
  }
  return okStatus();
}

void SshChannel::close(std::chrono::milliseconds limit) {
  if (!state_) return;
  SshState& st = *state_->Session;
  state_.reset();
  auto deadline = Clock::now() + limit;
  ssh::ChannelState& c = st.Channel;
  // What is left unread is dropped; the send below may reuse its memory.
  c.Consumed += static_cast<uint32_t>(st.Rest.size());
  st.Rest = {};
  if (st.Transport->broken() || c.RemoteClosed) return;
  if (!st.Transport->send(ssh::eofMessage(c), deadline).ok()) return;
  // Wait for the server to end the stream; what still arrives is dropped.
  while (!c.RemoteEof && !c.RemoteClosed && Clock::now() < deadline) {
    c.Consumed += static_cast<uint32_t>(st.In.dropAll());
    if (!sendWindowAdjust(st, deadline).ok()) return;
    auto ev = pumpOne(st, deadline);
    if (!ev.ok()) return;
  }
}
