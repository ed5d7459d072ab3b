/* The sender anchor: what `murl send` must do to hand one message to a
 * running listener, and nothing more. It looks the recipient up in the
 * registry (SQLite, as murl opens it), connects to its address, proves
 * itself with the challenge opening under the row's token, writes the frame
 * and checks the listener's acknowledgement. The frame carries a random
 * message id, as each of murl send's does (without --id it makes one, so
 * that a listener that read the frame of a send that then gave up prints
 * the message once with its spooled copy); the listener's once-only record
 * of that id is part of what a send costs. Exit 0 once the message is
 * acknowledged, 1 on any failure.
 *
 * usage: registry_sender <registry file> <recipient id> <body>
 *
 * The codes (HMAC-SHA-256, libsodium, as murl):
 *   digest = HMAC("kiv-payload-digest", payload)
 *   covered = nonce || challenge || byte(32) || message id || digest
 *   proof = hex HMAC(token, "kiv-challenge-proof\n" || covered)
 *   ack = "ACK stored " + hex HMAC(token, "kiv-ack-stored\n" || covered)
 *      or "ACK printed " + hex HMAC(token, "kiv-ack-printed\n" || covered) */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kHexMac = 64, kHexNonce = 32, kHexId = 32, kChallengeLine = 43 };

static void hex(const unsigned char* bytes, size_t n, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * n] = '\0';
}

/* hex HMAC-SHA-256 under `key` of `label` followed by `data`. */
static void code(const char* key, size_t key_size, const char* label, const unsigned char* data,
                 size_t size, char* out) {
  crypto_auth_hmacsha256_state state;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&state, (const unsigned char*)key, key_size);
  crypto_auth_hmacsha256_update(&state, (const unsigned char*)label, strlen(label));
  crypto_auth_hmacsha256_update(&state, data, size);
  crypto_auth_hmacsha256_final(&state, mac);
  hex(mac, sizeof mac, out);
}

static int write_all(int fd, const void* data, size_t size) {
  const char* p = data;
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return 0;
    p += n;
    size -= (size_t)n;
  }
  return 1;
}

/* Reads until a line feed has come (at most `size` - 1 bytes): the
 * listener writes nothing after a line before it hears from the sender. */
static size_t read_line(int fd, char* line, size_t size) {
  size_t got = 0;
  while (got + 1 < size && (got == 0 || line[got - 1] != '\n')) {
    const ssize_t n = read(fd, line + got, size - 1 - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  line[got] = '\0';
  return got;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <registry file> <recipient id> <body>\n", argv[0]);
    return 64;
  }
  if (sodium_init() < 0) return 1;
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) !=
      SQLITE_OK) {
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  /* A lookup changes nothing: the log and its index stay for the next one. */
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, (int*)NULL);
  sqlite3_stmt* row = NULL;
  char address[64] = "";
  char token[80] = "";
  if (sqlite3_prepare_v2(db, "SELECT address, token FROM agents WHERE id = ?1", -1, &row, NULL) !=
          SQLITE_OK ||
      sqlite3_bind_text(row, 1, argv[2], -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_step(row) != SQLITE_ROW) {
    return 1;
  }
  snprintf(address, sizeof address, "%s", (const char*)sqlite3_column_text(row, 0));
  snprintf(token, sizeof token, "%s", (const char*)sqlite3_column_text(row, 1));
  sqlite3_finalize(row);
  sqlite3_close(db);

  char* colon = strrchr(address, ':');
  if (!colon || !token[0]) return 1;
  *colon = '\0';
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)atoi(colon + 1));
  if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return 1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0) return 1;

  char line[128];
  if (!write_all(fd, "KIVC", 4) || read_line(fd, line, sizeof line) != kChallengeLine ||
      strncmp(line, "CHALLENGE ", 10) != 0) {
    return 1;
  }
  const size_t body_size = strlen(argv[3]);
  const size_t payload_size = body_size + 1;
  unsigned char* payload = malloc(payload_size);
  memcpy(payload, argv[3], body_size);
  payload[body_size] = '\n';

  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  unsigned char id_bytes[16];
  randombytes_buf(id_bytes, sizeof id_bytes);
  char id[kHexId + 1];
  hex(id_bytes, sizeof id_bytes, id);
  /* nonce (32) + challenge (32) + id length (1) + id (32) + digest (32) */
  unsigned char covered[kHexNonce + 32 + 1 + kHexId + crypto_auth_hmacsha256_BYTES];
  hex(random, sizeof random, (char*)covered);
  memcpy(covered + kHexNonce, line + 10, 32);
  covered[kHexNonce + 32] = kHexId;
  memcpy(covered + kHexNonce + 33, id, kHexId);
  crypto_auth_hmacsha256_state state;
  static const char digest_key[] = "kiv-payload-digest";
  crypto_auth_hmacsha256_init(&state, (const unsigned char*)digest_key, strlen(digest_key));
  crypto_auth_hmacsha256_update(&state, payload, payload_size);
  crypto_auth_hmacsha256_final(&state, covered + kHexNonce + 33 + kHexId);

  char proof[kHexMac + 1];
  code(token, strlen(token), "kiv-challenge-proof\n", covered, sizeof covered, proof);
  const uint32_t length = htonl((uint32_t)payload_size);
  const size_t request_size = kHexNonce + 1 + kHexId + kHexMac + 4 + payload_size;
  unsigned char* request = malloc(request_size);
  unsigned char* p = request;
  memcpy(p, covered, kHexNonce);
  p += kHexNonce;
  *p++ = kHexId;
  memcpy(p, id, kHexId);
  p += kHexId;
  memcpy(p, proof, kHexMac);
  p += kHexMac;
  memcpy(p, &length, 4);
  p += 4;
  memcpy(p, payload, payload_size);
  if (!write_all(fd, request, request_size)) return 1;

  const size_t got = read_line(fd, line, sizeof line);
  char expected[kHexMac + 1];
  int acknowledged = 0;
  if (got > 0 && strncmp(line, "ACK stored ", 11) == 0) {
    code(token, strlen(token), "kiv-ack-stored\n", covered, sizeof covered, expected);
    acknowledged = strncmp(line + 11, expected, kHexMac) == 0;
  } else if (got > 0 && strncmp(line, "ACK printed ", 12) == 0) {
    code(token, strlen(token), "kiv-ack-printed\n", covered, sizeof covered, expected);
    acknowledged = strncmp(line + 12, expected, kHexMac) == 0;
  }
  close(fd);
  free(request);
  free(payload);
  return acknowledged ? 0 : 1;
}
