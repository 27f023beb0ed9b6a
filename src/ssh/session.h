// One SSH client connection over our own TCP socket: the handshake with
// the host-key check (at the first key exchange and at every re-key),
// password login, and the one "session" channel that carries SFTP. A
// session and its channel are used from one thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/net.h"
#include "sftp/stream.h"
#include "ssh/rekey_allowance.h"

struct SshTarget {
  HostPort Addr;                 // from the task's Host
  std::string User;
  std::string Pass;
  std::string KnownHostsPath;    // OpenSSH-format known_hosts
};

struct SshState;

class SshSession {
 public:
  SshSession();
  SshSession(SshSession&&) noexcept;
  SshSession& operator=(SshSession&&) noexcept;
  ~SshSession();  // closes the socket; no disconnect message is sent

  SshState* state() const { return state_.get(); }

 private:
  friend Result<SshSession> sshConnect(Socket sock, const SshTarget& target, std::chrono::milliseconds limit,
                                       ssh::RekeyAllowance& rekeys);
  std::unique_ptr<SshState> state_;
};

// Handshake, host-key check and login, all within `limit`. Takes ownership
// of the socket. `rekeys` is the task's allowance for key exchanges
// (rekey_allowance.h), which must outlive the session. Errors carry the
// "ssh: handshake failed: " prefix.
Result<SshSession> sshConnect(Socket sock, const SshTarget& target, std::chrono::milliseconds limit,
                              ssh::RekeyAllowance& rekeys);

struct ChannelState;

// The SFTP channel as a byte stream. Must be destroyed before its session.
class SshChannel : public ByteStream {
 public:
  SshChannel();
  SshChannel(SshChannel&&) noexcept;
  SshChannel& operator=(SshChannel&&) noexcept;
  ~SshChannel() override;

  Result<size_t> read(char* buf, size_t cap, std::chrono::milliseconds timeout) override;
  bool readable() override;
  Status write(std::string_view data) override;

  // Sends end-of-file and waits up to `limit` for the server to end its
  // side, discarding what still arrives; then closes the channel.
  void close(std::chrono::milliseconds limit);

  // Waits up to `limit` for the answer to the subsystem request that
  // openSftpChannel sent. "ssh: subsystem request failed" when refused.
  Status awaitSubsystem(std::chrono::milliseconds limit);
  // Whether the refusal has already arrived (say, while writing).
  bool subsystemRefused() const;

 private:
  friend Result<SshChannel> openSftpChannel(SshSession& s, std::chrono::milliseconds limit);
  std::unique_ptr<ChannelState> state_;
};

// Opens a "session" channel within `limit` and sends the request for the
// "sftp" subsystem without waiting for its answer (awaitSubsystem does), so
// that SFTP's first packet can follow it in the same round trip. Errors:
// "ssh: rejected: REASON (MESSAGE)" for a refused channel.
Result<SshChannel> openSftpChannel(SshSession& s, std::chrono::milliseconds limit);
