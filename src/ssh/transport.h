// The SSH transport over one TCP connection: identification exchange, key
// exchange (the first one and every re-key, from either side), and the
// packet stream. Messages of the layers above come out of next(); the
// transport's own (ignore, debug, disconnect, key exchange) are handled
// inside. Used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/net.h"
#include "ssh/held_queue.h"
#include "ssh/hostkey.h"
#include "ssh/kex_methods.h"
#include "ssh/packet.h"
#include "ssh/rekey_allowance.h"

namespace ssh {

#ifndef PELMO_REKEY_BYTES
#define PELMO_REKEY_BYTES (1ull << 30)
#endif
// We start a re-key after this many bytes in either direction under one
// set of keys, and after 2^31 packets, long before a sequence number wraps.
inline constexpr uint64_t kRekeyBytes = PELMO_REKEY_BYTES;
inline constexpr uint32_t kRekeyPackets = 1u << 31;

// The receive buffer, allocated once per connection: the largest packet
// plus room to read ahead, 524356 bytes. The server's identification lines
// (kMaxPreambleBytes at most) are read into it too; every message a server
// sends is a view into it, and whatever the layers above keep of one is
// bounded where they keep it.
inline constexpr size_t kReadBuffer = kMaxWirePacket + (256u << 10);

// Looks the server's key up by its type name and blob as sent; nothing has
// been parsed or computed on the blob yet.
using HostKeyCheck = std::function<Status(std::string_view keyType, std::string_view blob)>;

class Transport {
 public:
  // `rekeys`: the task's allowance for the exchanges the server starts
  // (rekey_allowance.h); it outlives the transport and is charged by it.
  Transport(Socket sock, Preferences prefs, HostKeyCheck check, RekeyAllowance& rekeys);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Identification exchange and the first key exchange, host-key check
  // included.
  Status handshake(SteadyTime deadline);

  // Sends one message of the layers above. While a key exchange runs, it
  // first waits for the exchange to reach our NEWKEYS; messages that
  // arrive meanwhile are kept for next(), within the HeldQueue's bounds
  // (past them the connection ends).
  Status send(std::string_view payload, SteadyTime deadline);
  // Two messages in one write to the socket where the state allows it.
  Status send(std::string_view first, std::string_view second, SteadyTime deadline);

  // The next message for the layers above. The view is valid until the
  // next call of next() or send().
  Result<std::string_view> next(SteadyTime deadline);

  // Answers the message next() handed out last with UNIMPLEMENTED, naming
  // its sequence number (also for one that was held during an exchange).
  Status sendUnimplemented(SteadyTime deadline);

  // Whether send() would first wait for a key exchange to reach our NEWKEYS,
  // holding what arrives meanwhile. A caller that can take those messages
  // itself reads them with nextUntilSendable() instead.
  bool sendWaits() const { return phase_ != Phase::Idle && !newKeysSent_; }
  // Like next(), but gives an empty view as soon as a key exchange that
  // made sendWaits() true has reached our NEWKEYS with no message for the
  // layers above (no message is empty: an empty packet ends the
  // connection), so that a caller with something to send does not wait for
  // a server that waits for it.
  Result<std::string_view> nextUntilSendable(SteadyTime deadline);

  // Once something failed, every later call fails with the same error.
  bool broken() const { return broken_.has_value(); }
  const std::string& sessionId() const { return sessionId_; }
  const Negotiated& negotiated() const { return neg_; }
  uint32_t exchanges() const { return exchanges_; }

  // Whether a message may be waiting: one held, bytes received and not yet
  // handed out, or bytes on the socket. Never waits.
  bool readable() const {
    return !held_.empty() || rend_ > rbegin_ + pendingConsume_ || socketReadable(sock_);
  }

  // Channel data the SFTP client has taken: all that earns the server the
  // key exchanges it starts (rekey_allowance.h).
  void noteConsumed(size_t bytes) { allowance_.Consumed += bytes; }

 private:
  enum class Phase { Idle, SentKexInit, AwaitReply, AwaitNewKeys };

  Error breakWith(Error e);
  Status sendRaw(std::string_view payload, SteadyTime deadline);
  // Seals a message into the output buffer, counted, not yet written.
  void seal(std::string_view payload);
  Status writeOut(SteadyTime deadline);
  // One packet off the wire; the view points into the receive buffer.
  Result<std::string_view> readPacket(SteadyTime deadline);
  // Handles a transport message; sets `forUs` false when it belongs above.
  Status dispatch(std::string_view payload, bool& forUs, SteadyTime deadline);
  Status startKex(SteadyTime deadline);
  Status onKexInit(std::string_view payload, SteadyTime deadline);
  Status onKexReply(std::string_view payload, SteadyTime deadline);
  Status onNewKeys();
  Status maybeRekey(SteadyTime deadline);
  // Reads and handles packets until our NEWKEYS has gone out.
  Status pumpUntilNewKeysSent(SteadyTime deadline);
  Result<std::string_view> nextMessage(SteadyTime deadline, bool untilSendable);

  Socket sock_;
  Preferences prefs_;
  HostKeyCheck check_;
  std::optional<Error> broken_;

  std::unique_ptr<unsigned char[]> rbuf_;
  size_t rbegin_ = 0, rend_ = 0;
  size_t pendingConsume_ = 0;  // wire bytes of the packet handed out last
  std::string out_;
  std::string serverIdent_;  // kMaxIdentLine at most

  PacketCipher in_, out_cipher_;
  uint64_t inBytes_ = 0, outBytes_ = 0;      // under the current keys
  uint64_t inPackets_ = 0, outPackets_ = 0;
  uint64_t packetsReceived_ = 0;             // in the whole connection
  uint32_t lastSeq_ = 0;                     // of the packet read last
  uint32_t handedSeq_ = 0;                   // of the message next() handed out

  Phase phase_ = Phase::Idle;
  bool firstDone_ = false;
  bool strict_ = false;
  bool newKeysSent_ = false;
  bool skipGuess_ = false;
  uint32_t exchanges_ = 0;
  KexInit ours_;
  bool oursSent_ = false;
  std::optional<KexInit> theirs_;
  Negotiated neg_;
  std::optional<Ephemeral> eph_;
  DirectionKeys nextIn_;
  std::string sessionId_;
  std::optional<HostKey> firstHostKey_;  // listed and parsed at the first exchange: a few KiB

  RekeyAllowance& allowance_;
  bool charging_ = false;       // the exchange under way is the server's
  int64_t exchangeCpu_ = 0;     // our thread's CPU in it so far, ns
  HeldQueue held_;
};

}  // namespace ssh
