/* floor CIPHER MIB OUTFILE: the least CPU a client can spend receiving MIB
 * MiB of SSH channel data and writing it to a file, without any protocol
 * logic: a loopback TCP read of SSH packets (32 KiB payloads, as a server
 * sends file data), their decryption and tag check with the same libgcrypt
 * calls the client makes, and a write() of each 32 KiB payload. A second
 * thread sends packets encrypted once up front, so only the receiving
 * thread's CPU is counted (CLOCK_THREAD_CPUTIME_ID, user and system).
 * CIPHER: aes128-gcm or chacha20-poly1305. Prints seconds per GiB in all and
 * per part (read, crypto, write). */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gcrypt.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { PAYLOAD = 32768, NPKT = 64, RBUF = 256 << 10 };

static int chacha;
static size_t packetLen, wireLen; /* packet_length field value; bytes on the wire */
static unsigned char *wire;      /* NPKT packets, encrypted */
static unsigned long long total; /* packets to send */
static gcry_cipher_hd_t mainC, headerC;
static gcry_mac_hd_t poly;

static void die(const char *what) { fprintf(stderr, "floor: %s\n", what); exit(1); }

static double cpuNow(void) {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void gcmIv(unsigned char iv[12], uint64_t n) {
  memset(iv, 0x5a, 4);
  for (int i = 0; i < 8; i++) iv[4 + i] = (unsigned char)(n >> (56 - 8 * i));
}

static void seqNonce(unsigned char nonce[8], uint64_t n) {
  for (int i = 0; i < 8; i++) nonce[i] = (unsigned char)(n >> (56 - 8 * i));
}

/* In place: p points at the length field. 0 when the tag checks out. */
static int openPacket(unsigned char *p, uint64_t seq) {
  if (!chacha) {
    unsigned char iv[12];
    gcmIv(iv, seq);
    gcry_cipher_setiv(mainC, iv, 12);
    gcry_cipher_authenticate(mainC, p, 4);
    gcry_cipher_final(mainC);
    gcry_cipher_decrypt(mainC, p + 4, packetLen, NULL, 0);
    return gcry_cipher_checktag(mainC, p + 4 + packetLen, 16) != 0;
  }
  unsigned char nonce[8], len[4], polyKey[64] = {0};
  seqNonce(nonce, seq);
  gcry_cipher_setiv(headerC, nonce, 8);
  gcry_cipher_decrypt(headerC, len, 4, p, 4);
  gcry_cipher_setiv(mainC, nonce, 8);
  gcry_cipher_encrypt(mainC, polyKey, 64, NULL, 0);
  gcry_mac_setkey(poly, polyKey, 32);
  gcry_mac_write(poly, p, 4 + packetLen);
  if (gcry_mac_verify(poly, p + 4 + packetLen, 16) != 0) return 1;
  gcry_cipher_decrypt(mainC, p + 4, packetLen, NULL, 0);
  return 0;
}

static void sealPacket(unsigned char *p, uint64_t seq) {
  p[0] = (unsigned char)(packetLen >> 24), p[1] = (unsigned char)(packetLen >> 16);
  p[2] = (unsigned char)(packetLen >> 8), p[3] = (unsigned char)packetLen;
  p[4] = (unsigned char)(packetLen - 1 - PAYLOAD);
  gcry_randomize(p + 5, packetLen - 1, GCRY_WEAK_RANDOM);
  if (!chacha) {
    unsigned char iv[12];
    gcmIv(iv, seq);
    gcry_cipher_setiv(mainC, iv, 12);
    gcry_cipher_authenticate(mainC, p, 4);
    gcry_cipher_final(mainC);
    gcry_cipher_encrypt(mainC, p + 4, packetLen, NULL, 0);
    gcry_cipher_gettag(mainC, p + 4 + packetLen, 16);
    return;
  }
  unsigned char nonce[8], polyKey[64] = {0};
  size_t n = 16;
  seqNonce(nonce, seq);
  gcry_cipher_setiv(headerC, nonce, 8);
  gcry_cipher_encrypt(headerC, p, 4, NULL, 0);
  gcry_cipher_setiv(mainC, nonce, 8);
  gcry_cipher_encrypt(mainC, polyKey, 64, NULL, 0);
  gcry_cipher_encrypt(mainC, p + 4, packetLen, NULL, 0);
  gcry_mac_setkey(poly, polyKey, 32);
  gcry_mac_write(poly, p, 4 + packetLen);
  gcry_mac_read(poly, p + 4 + packetLen, &n);
}

static void *sender(void *arg) {
  int fd = *(int *)arg;
  for (unsigned long long i = 0; i < total; i++) {
    const unsigned char *p = wire + (i % NPKT) * wireLen;
    for (size_t off = 0; off < wireLen;) {
      ssize_t n = send(fd, p + off, wireLen - off, 0);
      if (n <= 0) die("send");
      off += (size_t)n;
    }
  }
  close(fd);
  return NULL;
}

static void connectedPair(int *client, int *server) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t al = sizeof a;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  if (l < 0 || bind(l, (struct sockaddr *)&a, sizeof a) || listen(l, 1) || getsockname(l, (struct sockaddr *)&a, &al))
    die("listen");
  *client = socket(AF_INET, SOCK_STREAM, 0);
  if (*client < 0 || connect(*client, (struct sockaddr *)&a, sizeof a)) die("connect");
  if ((*server = accept(l, NULL, NULL)) < 0) die("accept");
  close(l);
}

int main(int argc, char **argv) {
  if (argc != 4) die("usage: floor aes128-gcm|chacha20-poly1305 MIB OUTFILE");
  chacha = strcmp(argv[1], "chacha20-poly1305") == 0;
  if (!chacha && strcmp(argv[1], "aes128-gcm") != 0) die("unknown cipher");
  total = strtoull(argv[2], NULL, 10) * (1u << 20) / PAYLOAD;
  gcry_check_version(NULL);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

  unsigned char key[64];
  gcry_randomize(key, sizeof key, GCRY_STRONG_RANDOM);
  if (!chacha) {
    if (gcry_cipher_open(&mainC, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 0) || gcry_cipher_setkey(mainC, key, 16))
      die("aes");
  } else if (gcry_cipher_open(&mainC, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0) ||
             gcry_cipher_setkey(mainC, key, 32) ||
             gcry_cipher_open(&headerC, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0) ||
             gcry_cipher_setkey(headerC, key + 32, 32) || gcry_mac_open(&poly, GCRY_MAC_POLY1305, 0, NULL)) {
    die("chacha20-poly1305");
  }
  /* padding_length byte, payload, at least 4 bytes of padding, to a multiple
   * of 16 (GCM: not counting the length field; chacha: counting it, as the
   * client's own sealing does, which here gives the same length) */
  packetLen = 1 + PAYLOAD + 4;
  packetLen += (16 - packetLen % 16) % 16;
  wireLen = 4 + packetLen + 16;
  wire = malloc(wireLen * NPKT);
  if (!wire) die("memory");
  for (int i = 0; i < NPKT; i++) sealPacket(wire + i * wireLen, (uint64_t)i);

  int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die("open OUTFILE");
  int c, s;
  connectedPair(&c, &s);
  pthread_t t;
  pthread_create(&t, NULL, sender, &s);

  unsigned char *buf = malloc(RBUF);
  size_t have = 0;
  double tRead = 0, tCrypto = 0, tWrite = 0, t0 = cpuNow();
  unsigned long long got = 0;
  while (got < total) {
    double a = cpuNow();
    ssize_t n = recv(c, buf + have, RBUF - have, 0);
    double b = cpuNow();
    tRead += b - a;
    if (n <= 0) die("recv");
    have += (size_t)n;
    size_t off = 0;
    while (have - off >= wireLen) {
      a = cpuNow();
      if (openPacket(buf + off, got % NPKT)) die("tag check failed");
      b = cpuNow();
      if (write(out, buf + off + 5, PAYLOAD) != PAYLOAD) die("write");
      tCrypto += b - a;
      tWrite += cpuNow() - b;
      off += wireLen;
      got++;
    }
    memmove(buf, buf + off, have - off);
    have -= off;
  }
  double all = cpuNow() - t0;
  pthread_join(t, NULL);
  close(out);
  double gib = (double)got * PAYLOAD / (1u << 30);
  printf("floor %s: %.3f s/GiB cpu (read %.3f, crypto %.3f, write %.3f) over %.2f GiB\n", argv[1], all / gib,
         tRead / gib, tCrypto / gib, tWrite / gib, gib);
  return 0;
}
