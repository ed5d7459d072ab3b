/* The Windows frame server: the least that a Windows program must do to take
 * a message, so that what Wine itself costs shows beside the Windows murl.
 * It listens on a loopback port, writes "<address>" to the file "address"
 * in the directory it is given, and then, one connection at a time, accepts,
 * reads one frame (a 4-byte big-endian length, the payload), writes one line
 * to standard output, answers "ACK\n", shuts its sending down and closes.
 * It ends once the file "stop" appears in its directory (looked for when no
 * connection came for 100 ms). */

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

static int receive_all(SOCKET s, char* data, int size) {
  int got = 0;
  while (got < size) {
    const int n = recv(s, data + got, size - got, 0);
    if (n <= 0) return 0;
    got += n;
  }
  return 1;
}

static void serve(SOCKET s, HANDLE out) {
  unsigned char head[4];
  static char payload[65536];
  static char line[65536 + 64];
  if (!receive_all(s, (char*)head, 4)) return;
  const unsigned long length = ((unsigned long)head[0] << 24) | ((unsigned long)head[1] << 16) |
                               ((unsigned long)head[2] << 8) | head[3];
  if (length > sizeof payload || !receive_all(s, payload, (int)length)) return;
  const int n = snprintf(line, sizeof line, "<EVENT type=\"msg\">%.*s</EVENT>\n", (int)length,
                         payload);
  DWORD written = 0;
  WriteFile(out, line, (DWORD)n, &written, NULL);
  send(s, "ACK\n", 4, 0);
  shutdown(s, SD_SEND);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 64;
  }
  char stop[MAX_PATH];
  char address_file[MAX_PATH];
  char temp[MAX_PATH];
  snprintf(stop, sizeof stop, "%s\\stop", argv[1]);
  snprintf(address_file, sizeof address_file, "%s\\address", argv[1]);
  snprintf(temp, sizeof temp, "%s\\address.tmp", argv[1]);
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener == INVALID_SOCKET ||
      bind(listener, (const struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    return 1;
  }
  FILE* file = fopen(temp, "w");
  if (!file) return 1;
  fprintf(file, "127.0.0.1:%u", ntohs(address.sin_port));
  fclose(file);
  if (!MoveFileExA(temp, address_file, MOVEFILE_REPLACE_EXISTING)) return 1;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (;;) {
    WSAPOLLFD entry = {listener, POLLRDNORM, 0};
    if (WSAPoll(&entry, 1, 100) <= 0) {
      if (GetFileAttributesA(stop) != INVALID_FILE_ATTRIBUTES) return 0;
      continue;
    }
    const SOCKET s = accept(listener, NULL, NULL);
    if (s == INVALID_SOCKET) continue;
    serve(s, out);
    closesocket(s);
  }
}
