/*
 * Runs the client side of an SSH connection as a state machine driven by incoming packets.
 * readPacket() takes one packet from the shared receive buffer, dispatch() acts on the transport's
 * own messages, and nextMessage() or pumpUntilNewKeysSent() hands out or holds the rest. A key
 * exchange moves phase_ from Idle through SentKexInit, AwaitReply and AwaitNewKeys back to Idle,
 * and each direction changes keys at its own NEWKEYS. handshake() has to succeed before messages
 * can be exchanged, and an error recorded by breakWith() ends the connection for good.
 */
#include "ssh/transport.h"

#include <cstring>

#include "common/text.h"
#include "platform/clock.h"
#include "ssh/codec.h"
#include "ssh/ident.h"
#include "ssh/messages.h"

namespace ssh {

namespace {

// Shown once and dropped; the description is cut to what a console line
// quotes of a server.
std::string disconnectText(std::string_view payload) {
  // Dropping the type byte needs a non-empty payload, which readPacket() guarantees. A message too
  // short for its fields still gives a usable text.
  std::string_view in = payload.substr(1), desc;
  uint32_t code = 0;
  if (!getU32(in, code) || !getString(in, desc)) return "disconnected by the server";
  return "disconnected by the server: " + shownServerText(desc) + " (reason " + std::to_string(code) + ")";
}

}  // namespace

Transport::Transport(Socket sock, Preferences prefs, HostKeyCheck check, RekeyAllowance& rekeys)
    : sock_(std::move(sock)),
      prefs_(std::move(prefs)),
      check_(std::move(check)),
      rbuf_(new unsigned char[kReadBuffer]),
      allowance_(rekeys) {
  connectionStarted(allowance_, std::chrono::steady_clock::now());
}

// The first error wins, so a later failure on the dead connection cannot hide its cause.
Error Transport::breakWith(Error e) {
  if (!broken_) broken_ = e;
  return *broken_;
}

// Sends all of out_, however many partial writes that takes. A failure part-way breaks the
// connection, since the server may hold half a packet and the stream cannot be resumed.
Status Transport::writeOut(SteadyTime deadline) {
  size_t off = 0;
  while (off < out_.size()) {
    auto n = socketSend(sock_, out_.data() + off, out_.size() - off, deadline);
    if (!n.ok()) {
      if (std::chrono::steady_clock::now() >= deadline) return breakWith(Error{"timed out sending to the server"});
      return breakWith(n.error());
    }
    off += *n;
  }
  out_.clear();
  return okStatus();
}

// Appends to out_, so several messages can share one write. The growth of out_ is what counts
// towards a re-key: bytes on the wire, not payload bytes.
void Transport::seal(std::string_view payload) {
  size_t before = out_.size();
  out_cipher_.seal(payload, out_);
  outBytes_ += out_.size() - before;
  ++outPackets_;
}

// Does not wait for a running exchange, unlike send(), because the exchange's own messages have to
// go out while it runs.
Status Transport::sendRaw(std::string_view payload, SteadyTime deadline) {
  if (broken_) return *broken_;
  seal(payload);
  return writeOut(deadline);
}

Status Transport::handshake(SteadyTime deadline) {
  // Our line and KEXINIT go out at once, without waiting for the server's.
  out_ = std::string(kClientIdent) + "\r\n";
  if (auto s = writeOut(deadline); !s.ok()) return s;
  if (auto s = startKex(deadline); !s.ok()) return s;

  for (;;) {
    IdentScan scan = scanServerIdent(std::string_view(reinterpret_cast<char*>(rbuf_.get()), rend_));
    if (scan.State == IdentScan::Found) {
      serverIdent_ = scan.Line;
      // Bytes read past the identification line are already packets; they stay in the buffer for
      // readPacket().
      rbegin_ = scan.Consumed;
      break;
    }
    if (scan.State == IdentScan::Failed) return breakWith(Error{scan.Error});
    if (rend_ == kReadBuffer) return breakWith(Error{"no identification line from the server"});
    auto n = socketRecv(sock_, reinterpret_cast<char*>(rbuf_.get()) + rend_, kReadBuffer - rend_, deadline);
    if (!n.ok()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return breakWith(Error{"timed out waiting for the server's identification"});
      return breakWith(n.error());
    }
    if (*n == 0) return breakWith(Error{"EOF"});
    rend_ += *n;
  }

  // No layer above is active yet, so a message meant for one ends the handshake.
  while (!firstDone_) {
    auto p = readPacket(deadline);
    if (!p.ok()) return p.error();
    bool forUs = true;
    if (auto s = dispatch(*p, forUs, deadline); !s.ok()) return s;
    if (!forUs)
      return breakWith(Error{"unexpected message " + std::to_string(static_cast<uint8_t>((*p)[0])) +
                             " during the key exchange"});
  }
  return okStatus();
}

Result<std::string_view> Transport::readPacket(SteadyTime deadline) {
  if (broken_) return *broken_;
  // The previous packet is released only now, which keeps the view returned for it valid until
  // this call.
  rbegin_ += pendingConsume_;
  pendingConsume_ = 0;
  for (;;) {
    Decoded d = in_.open(rbuf_.get() + rbegin_, rend_ - rbegin_);
    if (d.State == Decoded::Ready) {
      pendingConsume_ = d.Consumed;
      inBytes_ += d.Consumed;
      // open() has already advanced the counter, so the packet's own number is one less. It is
      // saved before dispatch() can reset the counter at NEWKEYS.
      lastSeq_ = in_.seq() - 1;
      ++inPackets_;
      ++packetsReceived_;
      if (d.PayloadLen == 0) return breakWith(Error{"empty packet from the server"});
      return std::string_view(reinterpret_cast<char*>(rbuf_.get() + rbegin_ + d.PayloadOffset), d.PayloadLen);
    }
    if (d.State == Decoded::Failed) return breakWith(Error{d.Error});
    // Room for the whole packet from where it starts; move it to the front
    // when the buffer's end is near.
    if (rbegin_ + d.Need > kReadBuffer || rbegin_ == rend_) {
      // With rbegin_ at 520000 and 5000 bytes needed, the packet would end at 525000, past the
      // buffer's 524356, so it moves to the front. With nothing unread, this just resets both
      // offsets to 0.
      std::memmove(rbuf_.get(), rbuf_.get() + rbegin_, rend_ - rbegin_);
      rend_ -= rbegin_;
      rbegin_ = 0;
    }
    auto n = socketRecv(sock_, reinterpret_cast<char*>(rbuf_.get()) + rend_, kReadBuffer - rend_, deadline);
    if (!n.ok()) {
      // A timeout does not break the connection here: the partial packet stays in the buffer and a
      // later call goes on reading it.
      if (std::chrono::steady_clock::now() >= deadline) return Error{"timed out waiting for the server"};
      return breakWith(n.error());
    }
    if (*n == 0) return breakWith(Error{"EOF"});
    rend_ += *n;
  }
}

// Our KEXINIT is kept in ours_ because negotiation and the exchange hash both need it later.
// Clearing newKeysSent_ is what makes send() wait from here on.
Status Transport::startKex(SteadyTime deadline) {
  ours_ = buildKexInit(prefs_, !firstDone_ && exchanges_ == 0);
  oursSent_ = true;
  newKeysSent_ = false;
  phase_ = Phase::SentKexInit;
  return sendRaw(ours_.Payload, deadline);
}

Status Transport::maybeRekey(SteadyTime deadline) {
  // Limits are checked only between exchanges; reaching one of the four, in either direction, is
  // enough.
  if (!firstDone_ || phase_ != Phase::Idle) return okStatus();
  if (inBytes_ < kRekeyBytes && outBytes_ < kRekeyBytes && inPackets_ < kRekeyPackets && outPackets_ < kRekeyPackets)
    return okStatus();
  return startKex(deadline);
}

Status Transport::dispatch(std::string_view p, bool& forUs, SteadyTime deadline) {
  auto type = static_cast<uint8_t>(p[0]);
  forUs = true;
  bool inFirst = !firstDone_;
  if (type == kMsgDisconnect) return breakWith(Error{disconnectText(p)});
  // strict_ is set while the server's first KEXINIT is handled, so this applies to what follows
  // it, up to the end of the first exchange. Even an ignore or debug message is then fatal.
  if (inFirst && strict_ && !isKexMessage(type))
    return breakWith(Error{"strict key exchange: unexpected message " + std::to_string(type) + " before NEWKEYS"});
  switch (type) {
    case kMsgIgnore:
    case kMsgDebug:
    case kMsgUnimplemented:
    case kMsgExtInfo:
      return okStatus();
    case kMsgKexInit:
      return onKexInit(p, deadline);
    case kMsgKexEcdhReply:
      return onKexReply(p, deadline);
    case kMsgNewKeys:
      return onNewKeys();
    default:
      break;
  }
  if (isKexMessage(type)) {
    // A server may send its first exchange packet on a guess of the method. If the guess was
    // wrong, that one packet is dropped, whatever its number in the key exchange range.
    if (skipGuess_ && phase_ == Phase::AwaitReply) {
      skipGuess_ = false;
      return okStatus();
    }
    return breakWith(Error{"unexpected key exchange message " + std::to_string(type)});
  }
  forUs = false;
  return okStatus();
}

Status Transport::onKexInit(std::string_view p, SteadyTime deadline) {
  // A KEXINIT is accepted when idle or as the answer to ours; a second one within the same
  // exchange is not.
  if (phase_ == Phase::AwaitReply || phase_ == Phase::AwaitNewKeys || theirs_)
    return breakWith(Error{"unexpected KEXINIT during a key exchange"});
  auto k = parseKexInit(p);
  if (!k.ok()) return breakWith(k.error());
  bool first = !firstDone_;
  // The count includes this packet, so 1 means that nothing came before it.
  if (first && packetsReceived_ != 1) {
    // Only a strict server is held to KEXINIT first; check once we know.
    auto sk = k->Lists[kListKex];
    for (const auto& n : sk)
      if (n == kStrictServer) return breakWith(Error{"strict key exchange: KEXINIT was not the server's first packet"});
  }
  // Has to be read before startKex() below changes phase_. If both sides' KEXINITs cross, phase_
  // is already SentKexInit and the exchange counts as ours.
  bool serverStarted = !first && phase_ == Phase::Idle;
  theirs_ = std::move(k).value();
  if (!oursSent_ || phase_ == Phase::Idle) {
    if (auto s = startKex(deadline); !s.ok()) return s;
  }
  auto n = negotiate(ours_, *theirs_, first);
  if (!n.ok()) return breakWith(n.error());
  neg_ = std::move(n).value();
  if (first) strict_ = neg_.Strict;
  skipGuess_ = neg_.GuessWrong;
  const KexMethod* m = findKex(neg_.Kex);
  // Only re-keys the server starts are held to the allowance, and the check comes before any key
  // generation is spent on them.
  if (serverStarted && !mayStartExchange(allowance_, std::chrono::steady_clock::now()))
    return breakWith(Error{"the server starts key exchanges too often"});
  charging_ = serverStarted;
  // Thread CPU time leaves out waiting for the network, so a slow link does not add to the charge.
  int64_t cpu0 = threadCpuNanos();
  auto e = kexGenerate(*m);
  exchangeCpu_ = threadCpuNanos() - cpu0;
  if (!e.ok()) return breakWith(e.error());
  eph_ = std::move(e).value();
  phase_ = Phase::AwaitReply;
  return sendRaw(kexInitMessage(*eph_), deadline);
}

Status Transport::onKexReply(std::string_view p, SteadyTime deadline) {
  if (phase_ != Phase::AwaitReply) return breakWith(Error{"unexpected key exchange reply"});
  // The phase stays AwaitReply, so the real reply is still expected after the wrongly guessed one.
  if (skipGuess_) {
    skipGuess_ = false;
    return okStatus();
  }
  const KexMethod& m = *eph_->Method;
  auto reply = parseKexReply(p, m);
  if (!reply.ok()) return breakWith(reply.error());
  auto type = hostKeyType(reply->HostKeyBlob);
  if (!type.ok()) return breakWith(type.error());
  // Algorithm and key type can differ in name: rsa-sha2-256 signs with an ssh-rsa key. Hence the
  // mapping before the comparison.
  if (keyTypeFor(neg_.HostKey) != *type)
    return breakWith(Error{"the server sent a " + shownServerText(*type) + " host key for " + neg_.HostKey});
  // Trust before compute: the blob as sent must be one the operator listed
  // before even our own point checks run on it, in every exchange, before
  // our NEWKEYS. A re-key's key is the first one's, parsed then.
  if (!firstHostKey_) {
    if (auto s = check_(*type, reply->HostKeyBlob); !s.ok()) return breakWith(s.error());
    auto key = parseHostKey(reply->HostKeyBlob);
    if (!key.ok()) return breakWith(key.error());
    firstHostKey_ = std::move(key).value();
  } else if (reply->HostKeyBlob != firstHostKey_->Blob) {
    return breakWith(Error{"the server's host key changed during the session"});
  }
  const HostKey& key = *firstHostKey_;
  int64_t cpu0 = threadCpuNanos();
  auto shared = kexShared(*eph_, reply->ServerPublic);
  exchangeCpu_ += threadCpuNanos() - cpu0;
  if (!shared.ok()) return breakWith(shared.error());
  // Both identification lines, both KEXINIT payloads and the public values go into the hash the
  // server signs, so a change to one of them on the way makes verification fail.
  HashInputs hi{kClientIdent,     serverIdent_, ours_.Payload, theirs_->Payload, reply->HostKeyBlob,
                eph_->Public,     reply->ServerPublic, *shared};
  std::string h = exchangeHash(m, hi);
  cpu0 = threadCpuNanos();
  Status verified = verifySignature(key, neg_.HostKey, reply->Signature, h);
  exchangeCpu_ += threadCpuNanos() - cpu0;
  // Charged before the signature result is looked at, so a failed exchange costs its CPU time too.
  // A re-key we started is not charged.
  if (charging_)
    chargeExchange(allowance_, exchangeCpu_);
  else if (!firstDone_)
    chargeFirstExchange(allowance_, exchangeCpu_, std::chrono::steady_clock::now());
  charging_ = false;
  if (!verified.ok()) return breakWith(verified.error());
  // The first exchange's hash stays the session id for the whole connection; re-keys derive their
  // keys from it together with their own hash.
  if (sessionId_.empty()) sessionId_ = h;
  const CipherSpec* ccs = findCipher(neg_.CipherCS);
  const CipherSpec* csc = findCipher(neg_.CipherSC);
  // The letter separates the two directions, so they get different keys from the same secret and
  // hash.
  DirectionKeys outKeys = deriveKeys(m, *shared, h, sessionId_, *ccs, findMac(neg_.MacCS), 'A');
  nextIn_ = deriveKeys(m, *shared, h, sessionId_, *csc, findMac(neg_.MacSC), 'B');
  std::string secret = std::move(shared).value();
  wipe(secret);
  eph_.reset();

  std::string nk(1, static_cast<char>(kMsgNewKeys));
  // NEWKEYS itself still travels under the old keys; setKeys() before this send would make it
  // unreadable to the server.
  if (auto s = sendRaw(nk, deadline); !s.ok()) return s;
  if (auto s = out_cipher_.setKeys(outKeys); !s.ok()) return breakWith(s.error());
  wipe(outKeys.Key);
  wipe(outKeys.MacKey);
  if (strict_) out_cipher_.resetSeq();
  outBytes_ = 0;
  outPackets_ = 0;
  // From here send() no longer waits, even though the server's NEWKEYS may be outstanding: our
  // direction already uses its new keys.
  newKeysSent_ = true;
  phase_ = Phase::AwaitNewKeys;
  return okStatus();
}

Status Transport::onNewKeys() {
  if (phase_ != Phase::AwaitNewKeys) return breakWith(Error{"unexpected NEWKEYS"});
  // Packets are opened one at a time, so bytes already buffered behind NEWKEYS are first decrypted
  // after this switch.
  if (auto s = in_.setKeys(nextIn_); !s.ok()) return breakWith(s.error());
  wipe(nextIn_.Key);
  wipe(nextIn_.MacKey);
  if (strict_) in_.resetSeq();
  inBytes_ = 0;
  inPackets_ = 0;
  // Clearing theirs_ and oursSent_ lets the next KEXINIT from either side start a new exchange.
  theirs_.reset();
  oursSent_ = false;
  phase_ = Phase::Idle;
  firstDone_ = true;
  ++exchanges_;
  return okStatus();
}

Status Transport::pumpUntilNewKeysSent(SteadyTime deadline) {
  // Stops at our NEWKEYS, not the server's, as that is all sending needs.
  while (phase_ != Phase::Idle && !newKeysSent_) {
    auto p = readPacket(deadline);
    if (!p.ok()) return p.error();
    bool forUs = true;
    if (auto s = dispatch(*p, forUs, deadline); !s.ok()) return s;
    if (!forUs && !held_.push(lastSeq_, *p))
      return breakWith(Error{"the server sent too much during a key exchange"});
  }
  return okStatus();
}

Status Transport::send(std::string_view payload, SteadyTime deadline) {
  if (broken_) return *broken_;
  // The payload may point into the receive buffer; pumping would reuse it.
  if (phase_ != Phase::Idle && !newKeysSent_) {
    std::string copy(payload);
    if (auto s = pumpUntilNewKeysSent(deadline); !s.ok()) return s;
    if (auto s = sendRaw(copy, deadline); !s.ok()) return s;
  } else if (auto s = sendRaw(payload, deadline); !s.ok()) {
    return s;
  }
  return maybeRekey(deadline);
}

Status Transport::send(std::string_view first, std::string_view second, SteadyTime deadline) {
  // During an exchange, or once broken, the single-message send() does the waiting or reports the
  // error. Otherwise both packets are sealed first and leave in one write.
  if (broken_ || (phase_ != Phase::Idle && !newKeysSent_)) {
    if (auto s = send(first, deadline); !s.ok()) return s;
    return send(second, deadline);
  }
  seal(first);
  seal(second);
  if (auto s = writeOut(deadline); !s.ok()) return s;
  return maybeRekey(deadline);
}

Result<std::string_view> Transport::next(SteadyTime deadline) { return nextMessage(deadline, false); }

Result<std::string_view> Transport::nextUntilSendable(SteadyTime deadline) { return nextMessage(deadline, true); }

Result<std::string_view> Transport::nextMessage(SteadyTime deadline, bool untilSendable) {
  if (broken_) return *broken_;
  // Held messages arrived before anything still in the buffer, so they go out first.
  if (HeldMessage m; held_.pop(m)) {
    handedSeq_ = m.Seq;
    return m.Bytes;
  }
  // Taken once on entry: an exchange that starts inside the loop does not produce the empty view.
  bool waited = sendWaits();
  for (;;) {
    if (untilSendable && waited && !sendWaits()) return std::string_view{};
    auto p = readPacket(deadline);
    if (!p.ok()) return p.error();
    bool forUs = true;
    if (auto s = dispatch(*p, forUs, deadline); !s.ok()) return s.error();
    // This may send a KEXINIT but reads nothing, so the view in p stays valid for the return
    // below.
    if (auto s = maybeRekey(deadline); !s.ok()) return s.error();
    if (!forUs) {
      handedSeq_ = lastSeq_;
      return *p;
    }
  }
}

Status Transport::sendUnimplemented(SteadyTime deadline) {
  std::string m;
  putU8(m, kMsgUnimplemented);
  // Uses handedSeq_, not lastSeq_, as later packets may have been read while the message was held.
  putU32(m, handedSeq_);
  return send(m, deadline);
}

}  // namespace ssh
