// Every time limit of a run, in one place. No wait on the network is
// unbounded: a stalled server costs a run at most these, then the next run
// starts after the task's interval. And the memory one connection may make
// us hold, whatever its server sends.
#pragma once

#include <chrono>
#include <cstddef>

namespace limits {
using namespace std::chrono_literals;

inline constexpr auto kTcpConnect = 20s;    // name lookup and TCP connect
inline constexpr auto kHandshake = 60s;     // SSH handshake and login together
inline constexpr auto kSftpStart = 30s;     // channel, subsystem and version exchange
inline constexpr auto kSftpIdle = 60s;      // a pending request with no data from the server
inline constexpr auto kClose = 10s;         // end of the SFTP stream at close
inline constexpr auto kFileCall = 120s;     // one local file call (Windows: a share that stops answering)

// Every buffer a server can fill is bounded where it is declared; added up
// (mirror/run.cc checks the sum), one connection's come to 20228840 bytes:
//   524356  the SSH receive buffer (ssh/transport.h kReadBuffer)
//  4194304  messages held during a key exchange (ssh/held_queue.h)
//  2359296  unread channel data, the window we grant (ssh/channel_input.h)
//  1277952  the server's KEXINIT and host key through an exchange (ssh/kex.h)
//   262148  the SFTP receive buffer (sftp/client.h)
//  2621440  unanswered closes (sftp/client.h)
//  2129920  file blocks that came before their turn (mirror/walk.h)
//  3713696  the entries of one NAME reply (mirror/walk.h)
//  1048576  listings read ahead (mirror/walk.h kAheadBytes)
//  2097152  file data read ahead of its turn (mirror/walk.h kAheadFileBytes)
// Identification lines, banners, disconnect texts and the error stream are
// read into the receive buffer and dropped. On top of that come the
// directory listings the walk holds, 256 MiB at most (mirror/walk.h
// kListingBound), which only a directory of millions of names comes near.
// And, where one local file answers to several names (Windows), the
// identities of the files that the entries of the open folders reached
// (mirror/claims.h FolderFiles): one per entry those listings hold, each
// entry charged 3 * sizeof(DirEntry) = 144 bytes there at least, so at most
// 256 MiB / 144 identities of 96 bytes (mirror/run.cc checks it).
inline constexpr size_t kConnectionBuffers = 20u << 20;
inline constexpr size_t kListingMemory = 256u << 20;
inline constexpr size_t kReachedFilesMemory = 176u << 20;
inline constexpr size_t kConnectionMemory = kConnectionBuffers + kListingMemory + kReachedFilesMemory;
}  // namespace limits
