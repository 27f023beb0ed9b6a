// libssh over our own socket. What the library would otherwise do on its
// own is switched off: it reads no configuration files (they could override
// host-key checking), looks at no known_hosts file of its own, and never
// waits without a limit (a timeout of 0 would mean for ever).
#include "ssh/session.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstdio>
#include <cstring>

#include "common/base64.h"
#include "common/text.h"
#include "platform/fs.h"
#include "ssh/known_hosts.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct StringFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

Error handshakeError(std::string_view cause) {
  return Error{"ssh: handshake failed: " + std::string(cause)};
}

// The library's last error text, taken at the failing call. It can quote the
// server, so control characters are neutralised.
std::string libError(ssh_session s) { return replaceControlChars(ssh_get_error(s)); }

// Bounds the next blocking library call. Never 0: 0 would mean no limit.
void setTimeout(ssh_session s, Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (ms < 1000) ms = 1000;
  long sec = static_cast<long>(ms / 1000), usec = static_cast<long>(ms % 1000) * 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}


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
  return content;
}

// Signature algorithms for the key types known_hosts lists, so that the
// server is asked for a key we can check; the library's default order
// follows.
std::string hostKeyPreference(const std::vector<std::string>& types) {
  static const char* kDefault[] = {"ssh-ed25519",        "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                                   "ecdsa-sha2-nistp256", "rsa-sha2-512",       "rsa-sha2-256"};
  std::vector<std::string> order;
  auto add = [&](const std::string& a) {
    for (const auto& o : order)
      if (o == a) return;
    order.push_back(a);
  };
  for (const auto& t : types) {
    if (t == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      for (const char* d : kDefault)
        if (t == d) add(t);
    }
  }
  if (order.empty()) return "";
  for (const char* d : kDefault) add(d);
  std::string list;
  for (const auto& o : order) list += (list.empty() ? "" : ",") + o;
  return list;
}

// The library's own cipher set, with AES-GCM first where the processor has
// AES instructions: it then costs both ends far less per byte than
// chacha20-poly1305 and, like it, is not open to the prefix-truncation attack
// on encrypt-and-MAC modes. Naming the list also avoids the library's empty
// trailing entry.
std::string cipherPreference() {
  bool aes = false;
#if defined(__x86_64__) || defined(__i386__)
  aes = __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
  aes = true;
#endif
  if (aes)
    return "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,"
           "aes128-ctr";
  return "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,"
         "aes128-ctr";
}

struct ServerKey {
  std::string Type, Blob, Base64, Fingerprint;
};

Result<ServerKey> describeKey(ssh_key key) {
  ServerKey k;
  k.Type = ssh_key_type_to_char(ssh_key_type(key));
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr)
    return Error{"cannot encode the server's host key"};
  k.Base64 = b64;
  ssh_string_free_char(b64);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0)
    return Error{"cannot hash the server's host key"};
  std::unique_ptr<char, StringFree> fp(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen));
  ssh_clean_pubkey_hash(&hash);
  if (!fp) return Error{"cannot hash the server's host key"};
  k.Fingerprint = fp.get();
  return k;
}

}  // namespace

struct SshState {
  ssh_callbacks_struct Callbacks{};
  KeyPtr FirstKey;
  bool KeyChanged = false;
  // Declared last so it is freed first, while the callbacks still exist.
  std::unique_ptr<ssh_session_struct, SessionFree> Session;
};

namespace {

// Called by the library after every completed key exchange. It does not
// compare a re-key's host key with the first one, so we do.
void onConnectStatus(void* userdata, float status) {
  auto* st = static_cast<SshState*>(userdata);
  if (status < 1.0f || !st->Session) return;
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(st->Session.get(), &key) != SSH_OK) return;
  KeyPtr k(key);
  if (!st->FirstKey) {
    st->FirstKey = std::move(k);
  } else if (ssh_key_cmp(st->FirstKey.get(), k.get(), SSH_KEY_CMP_PUBLIC) != 0) {
    st->KeyChanged = true;
  }
}

const char kKeyChanged[] = "the server's host key changed during the session";

Status checkHostKey(SshState& st, const SshTarget& t, const std::string& knownHosts, bool missing,
                    const std::string& readError) {
  // The key of the first exchange is the one every re-key is held to.
  if (!st.FirstKey) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(st.Session.get(), &key) != SSH_OK) return Error{"no host key from the server"};
    st.FirstKey.reset(key);
  }
  auto k = describeKey(st.FirstKey.get());
  if (!k.ok()) return k.error();
  std::string name = knownHostsName(t.Addr);
  std::string addLine = name + " " + k->Type + " " + k->Base64;
  std::string keyText = k->Type + " key " + k->Fingerprint;
  if (!readError.empty()) {
    if (missing)
      return Error{"host key verification failed: there is no known_hosts file beside tasks.txt, so " + name +
                   " cannot be checked; the server offered the " + keyText +
                   ". If that is the right key, create known_hosts with this line: " + addLine};
    return Error{"host key verification failed: cannot read known_hosts: " + readError};
  }
  auto blob = base64Decode(k->Base64);
  if (!blob) return Error{"cannot decode the server's host key"};
  switch (matchKnownHosts(knownHosts, name, k->Type, *blob)) {
    case HostKeyMatch::Known:
      return okStatus();
    case HostKeyMatch::Unknown:
      return Error{"host key verification failed: " + name + " is not in known_hosts; the server offered the " +
                   keyText + ". If that is the right key, add this line to known_hosts: " + addLine};
    case HostKeyMatch::Changed:
      return Error{"host key verification failed: WARNING: the " + k->Type + " host key of " + name +
                   " has changed; it is now " + k->Fingerprint +
                   " and matches no key in known_hosts. This may be an attack (someone intercepting the "
                   "connection); ask the server's administrator whether the key was replaced before you change "
                   "known_hosts"};
    case HostKeyMatch::OtherType:
      return Error{"host key verification failed: WARNING: known_hosts lists " + name +
                   " with keys of another type, but the server offered the " + keyText +
                   ". This may be an attack (someone intercepting the connection); ask the server's "
                   "administrator which keys the server has before you change known_hosts"};
    case HostKeyMatch::Revoked:
      return Error{"host key verification failed: the " + keyText + " of " + name +
                   " is marked as revoked in known_hosts"};
  }
  return Error{"host key verification failed"};
}

Status checkState(const SshState& st) {
  if (st.KeyChanged) return Error{kKeyChanged};
  return okStatus();
}

Status login(SshState& st, const SshTarget& t, Clock::time_point deadline) {
  ssh_session s = st.Session.get();
  const char kRefused[] = "ssh: unable to authenticate, attempted methods ";
  const char kNoMore[] = ", no supported methods remain";
  setTimeout(s, deadline);
  int rc = ssh_userauth_none(s, t.User.c_str());
  if (auto c = checkState(st); !c.ok()) return c;
  // A banner is read by the library and dropped here unseen.
  if (char* banner = ssh_get_issue_banner(s)) ssh_string_free_char(banner);
  if (rc == SSH_AUTH_SUCCESS) return okStatus();
  if (rc == SSH_AUTH_AGAIN) return Error{"timed out during login"};
  if (rc == SSH_AUTH_ERROR) return Error{libError(s)};
  int methods = ssh_userauth_list(s, t.User.c_str());
  if (!(methods & SSH_AUTH_METHOD_PASSWORD)) return Error{std::string(kRefused) + "[none]" + kNoMore};
  setTimeout(s, deadline);
  rc = ssh_userauth_password(s, t.User.c_str(), t.Pass.c_str());
  if (auto c = checkState(st); !c.ok()) return c;
  if (rc == SSH_AUTH_SUCCESS) return okStatus();
  if (rc == SSH_AUTH_AGAIN) return Error{"timed out during login"};
  if (rc == SSH_AUTH_ERROR) return Error{libError(s)};
  // Denied, or a partial success that would need another method.
  return Error{std::string(kRefused) + "[none password]" + kNoMore};
}

}  // namespace

SshSession::SshSession() = default;
SshSession::SshSession(SshSession&&) noexcept = default;
SshSession& SshSession::operator=(SshSession&&) noexcept = default;
SshSession::~SshSession() = default;

Result<SshSession> sshConnect(Socket sock, const SshTarget& t, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  SshSession out;
  out.state_ = std::make_unique<SshState>();
  SshState& st = *out.state_;
  ssh_session raw = ssh_new();
  if (raw == nullptr) return handshakeError("cannot create an SSH session");
  st.Session.reset(raw);
  ssh_session s = raw;

  bool no = false;
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK) return handshakeError(libError(s));
  socket_t fd = static_cast<socket_t>(sock.release());  // freed with the session from here on
  if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    Socket back(fd);
    return handshakeError(libError(s));
  }
  // The library refuses some valid names (with "_", say); it needs the host
  // only for messages then, since host keys are checked here.
  if (ssh_options_set(s, SSH_OPTIONS_HOST, t.Addr.Host.c_str()) != SSH_OK)
    (void)ssh_options_set(s, SSH_OPTIONS_HOST, "server");
  unsigned int port = t.Addr.Port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  // The user option rejects names such as DOMAIN\user; the login calls take
  // the real name directly.
  if (ssh_options_set(s, SSH_OPTIONS_USER, t.User.c_str()) != SSH_OK) ssh_options_set(s, SSH_OPTIONS_USER, "user");
  // Nothing of the library's own: no ~/.ssh, no system known_hosts.
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ".");
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");

  bool missing = false;
  std::string readError, knownHosts;
  if (auto kh = readKnownHosts(t.KnownHostsPath, missing); kh.ok())
    knownHosts = std::move(kh).value();
  else
    readError = kh.error().Message;
  std::string prefs = hostKeyPreference(knownKeyTypes(knownHosts, knownHostsName(t.Addr)));
  if (!prefs.empty() && ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, prefs.c_str()) != SSH_OK)
    return handshakeError(libError(s));

  std::string ciphers = cipherPreference();
  if (ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str()) != SSH_OK)
    return handshakeError(libError(s));
  ssh_callbacks_init(&st.Callbacks);
  st.Callbacks.userdata = &st;
  st.Callbacks.connect_status_function = onConnectStatus;
  if (ssh_set_callbacks(s, &st.Callbacks) != SSH_OK) return handshakeError(libError(s));

  setTimeout(s, deadline);
  if (ssh_connect(s) != SSH_OK) return handshakeError(libError(s));
  if (auto c = checkHostKey(st, t, knownHosts, missing, readError); !c.ok()) return handshakeError(c.error().Message);
  if (auto c = login(st, t, deadline); !c.ok()) return handshakeError(c.error().Message);
  return out;
}

struct ChannelState {
  SshState* Session = nullptr;
  size_t SinceGrow = SIZE_MAX;  // bytes read since the window was last opened wide
  ssh_channel_callbacks_struct Callbacks{};
  std::unique_ptr<ssh_channel_struct, ChannelFree> Channel;
};

namespace {

// The server's error stream is dropped as it arrives: left unread it would
// fill the shared window and stall the channel.
int onChannelData(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void*) {
  return is_stderr ? static_cast<int>(len) : 0;
}

std::string rejectReason(unsigned code) {
  switch (code) {
    case 1:
      return "administratively prohibited";
    case 2:
      return "connect failed";
    case 3:
      return "unknown channel type";
    case 4:
      return "resource shortage";
  }
  return "unknown reason " + std::to_string(code);
}

}  // namespace

SshChannel::SshChannel() = default;
SshChannel::SshChannel(SshChannel&&) noexcept = default;
SshChannel& SshChannel::operator=(SshChannel&&) noexcept = default;
SshChannel::~SshChannel() = default;

Result<SshChannel> openSftpChannel(SshSession& session, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  SshState& st = *session.state();
  ssh_session s = st.Session.get();
  SshChannel out;
  out.state_ = std::make_unique<ChannelState>();
  ChannelState& cs = *out.state_;
  cs.Session = &st;
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return Error{"ssh: cannot create a channel: " + libError(s)};
  cs.Channel.reset(ch);

  setTimeout(s, deadline);
  int rc = ssh_channel_open_session(ch);
  if (auto c = checkState(st); !c.ok()) return c.error();
  if (rc == SSH_AGAIN) return Error{"ssh: timed out opening a channel"};
  if (rc != SSH_OK) {
    // The only place the server's reason code and message survive is the
    // library's error text: "Channel opening failure: channel N error (C) MSG".
    const char* e = ssh_get_error(s);
    unsigned code = 0;
    int off = -1;
    if (std::sscanf(e, "Channel opening failure: channel %*u error (%u) %n", &code, &off) >= 1 && off >= 0)
      return Error{"ssh: rejected: " + rejectReason(code) + " (" + replaceControlChars(e + off) + ")"};
    return Error{"ssh: " + libError(s)};
  }

  ssh_callbacks_init(&cs.Callbacks);
  cs.Callbacks.userdata = &cs;
  cs.Callbacks.channel_data_function = onChannelData;
  if (ssh_set_channel_callbacks(ch, &cs.Callbacks) != SSH_OK) return Error{"ssh: " + libError(s)};

  setTimeout(s, deadline);
  rc = ssh_channel_request_subsystem(ch, "sftp");
  if (auto c = checkState(st); !c.ok()) return c.error();
  if (rc == SSH_OK) return out;
  if (rc == SSH_ERROR && ssh_get_error_code(s) == SSH_REQUEST_DENIED) return Error{"ssh: subsystem request failed"};
  if (rc == SSH_AGAIN) return Error{"ssh: subsystem request failed: no answer from the server"};
  return Error{"ssh: subsystem request failed: " + libError(s)};
}

Result<size_t> SshChannel::read(char* buf, size_t cap, std::chrono::milliseconds timeout) {
  ssh_channel ch = state_->Channel.get();
  ssh_session s = state_->Session->Session.get();
  if (cap > 0x7fffffff) cap = 0x7fffffff;
  // The library tops the channel window up to the read size whenever a read
  // asks for more than is buffered plus the window, one WINDOW_ADJUST packet
  // per read. A large read once per MiB keeps the window near 2 MiB; the
  // reads in between ask for less and cost no packet.
  constexpr size_t kGrowEvery = 1u << 20, kSmallRead = 256u << 10;
  size_t count = cap;
  if (state_->SinceGrow < kGrowEvery && cap > kSmallRead)
    count = kSmallRead;
  else
    state_->SinceGrow = 0;
  int n = ssh_channel_read_timeout(ch, buf, static_cast<uint32_t>(count), 0, static_cast<int>(timeout.count()));
  if (n > 0) state_->SinceGrow += static_cast<size_t>(n);
  if (auto c = checkState(*state_->Session); !c.ok()) return c.error();
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) {
    if (ssh_channel_is_eof(ch)) return size_t{0};
    return Error{"timed out waiting for the server"};
  }
  return Error{libError(s)};
}

Status SshChannel::write(std::string_view data) {
  ssh_channel ch = state_->Channel.get();
  ssh_session s = state_->Session->Session.get();
  while (!data.empty()) {
    uint32_t chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(data.size());
    int n = ssh_channel_write(ch, data.data(), chunk);
    if (auto c = checkState(*state_->Session); !c.ok()) return c;
    if (n < 0) return Error{libError(s)};
    if (n == 0) return Error{"timed out writing to the server"};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

void SshChannel::close(std::chrono::milliseconds limit) {
  if (!state_ || !state_->Channel) return;
  auto deadline = Clock::now() + limit;
  ssh_channel ch = state_->Channel.get();
  ssh_session s = state_->Session->Session.get();
  setTimeout(s, deadline);
  if (!state_->Session->KeyChanged && ssh_channel_is_open(ch) && ssh_channel_send_eof(ch) == SSH_OK) {
    std::unique_ptr<char[]> sink(new char[65536]);
    while (!ssh_channel_is_eof(ch)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      int n = ssh_channel_read_timeout(ch, sink.get(), 65536, 0, static_cast<int>(left));
      if (n < 0 || state_->Session->KeyChanged) break;
    }
  }
  ssh_channel_close(ch);
  state_->Channel.reset();
}
