#include "mirror/run.h"

#include "common/limits.h"
#include "common/text.h"
#include "mirror/claims.h"
#include "mirror/walk.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/net.h"
#include "sftp/client.h"
#include "ssh/channel_input.h"
#include "ssh/held_queue.h"
#include "ssh/kex.h"
#include "ssh/session.h"
#include "ssh/transport.h"

// The bounds the per-connection budget adds up.
static_assert(ssh::kReadBuffer + ssh::kMaxHeldBytes + ssh::kMaxChannelInput + ssh::kMaxKexInitBytes +
                  ssh::kMaxPacketLength + sftp::Client::kBufferBytes +
                  sftp::Client::kMaxUnawaited * sftp::Client::kUnawaitedEntryBytes + kMaxReadWindow * sftp::kBlockSize +
                  kNameReplyBytes + kAheadBytes + kAheadFileBytes <=
              limits::kConnectionBuffers);
static_assert(kListingBound.Bytes <= limits::kListingMemory);
// No entry is charged less than listingEntryCost(0), and each reaches at
// most one local file.
static_assert(3 * sizeof(DirEntry) >= 144);
static_assert(kListingBound.Bytes / (3 * sizeof(DirEntry)) * kReachedFileCost <= limits::kReachedFilesMemory);

namespace {

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Host keys are looked up in this file, beside tasks.txt.
constexpr char kKnownHostsFile[] = "known_hosts";

// Error texts quote what servers sent (name-lists, reasons, messages); the
// one place they reach the console makes them harmless for a terminal.
void sayError(std::string_view prefix, const Error& e) {
  consoleWrite(std::string(prefix) + replaceControlChars(e.Message) + "\n", LineKind::Error);
}

RunEnd runOnce(const Task& t, ssh::RekeyAllowance& rekeys, AheadHistory& ahead, RunReport& report) {
  using Clock = std::chrono::steady_clock;
  auto sshFailed = [&](const Error& e) {
    sayError("[Error] SSH 连接失败: ", e);
    report.Outcome = RunOutcome::ConnectFailed;
    return RunEnd::Failed;
  };
  auto sftpFailed = [&](const Error& e) {
    sayError("[Error] SFTP 开启失败: ", e);
    report.Outcome = RunOutcome::SftpFailed;
    return RunEnd::Failed;
  };
  report.StartedAt = wallClockSeconds();
  consoleWrite("\n[" + timeOfDay() + "] 任务启动: " + t.Name + "\n", LineKind::Run);

  auto sock = tcpConnect(t.Host, limits::kTcpConnect);
  if (!sock.ok()) return sshFailed(sock.error());
  auto addr = splitHostPort(t.Host);  // cannot fail once connected
  if (!addr.ok()) return sshFailed(addr.error());
  SshTarget target{*addr, t.User, t.Pass, kKnownHostsFile};
  auto ssh = sshConnect(std::move(sock).value(), target, limits::kHandshake, rekeys);
  if (!ssh.ok()) return sshFailed(ssh.error());

  auto sftpDeadline = Clock::now() + limits::kSftpStart;
  auto channel = openSftpChannel(*ssh, limits::kSftpStart);
  if (!channel.ok()) return sftpFailed(channel.error());
  sftp::Client client(*channel, limits::kSftpIdle);
  // INIT goes out right behind the subsystem request, as OpenSSH's client
  // does: a round trip less, and the server handles the two in order.
  auto sent = client.sendInit();
  if (!sent.ok() && !channel->subsystemRefused()) return sftpFailed(sent.error());
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(sftpDeadline - Clock::now()); };
  if (auto s = channel->awaitSubsystem(left()); !s.ok()) return sftpFailed(s.error());
  if (auto s = client.receiveVersion(left()); !s.ok()) return sftpFailed(s.error());

  bool listed = downloadRecursive(client, t.RemoteDir, t.LocalDir, t.UnGzip, ahead, kListingBound, &report.Walk);
  (void)client.flush();  // the last remote close, not waited for
  consoleWrite("\n[" + timeOfDay() + "] 任务完成。\n", LineKind::Run);
  bool lost = !client.alive();
  report.Outcome = listed && !lost ? RunOutcome::Complete : RunOutcome::CutShort;

  channel->close(limits::kClose);
  // The session goes with `ssh`, closing the TCP connection; no disconnect
  // message is sent.
  return listed && !lost ? RunEnd::Completed : RunEnd::Cut;
}

}  // namespace

RunEnd runTask(Task t, ssh::RekeyAllowance& rekeys, AheadHistory& ahead, RunReport* report) {
  RunReport ignored;
  RunReport& r = report ? *report : ignored;
  r = {};
  // A refusal always ends the connection, wherever in the run it came.
  uint64_t refused = rekeys.Refusals;
  RunEnd end = runOnce(t, rekeys, ahead, r);
  r.EndedAt = wallClockSeconds();
  return rekeys.Refusals != refused ? RunEnd::RekeyLimited : end;
}
