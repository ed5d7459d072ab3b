/* The idle anchor of a process that looks at its files on a timer: it wakes
 * every 500 ms and calls stat on ten paths in the directory it is given,
 * the first of them "stop", which ends it once it exists. */

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 64;
  }
  static const char* const names[10] = {"stop",    "ready",  ".takeover", ".idle-ready",
                                        "pulse",   "spool",  "spool-wal", "record",
                                        "commune", "signoff"};
  char paths[10][PATH_MAX];
  for (int i = 0; i < 10; ++i) snprintf(paths[i], sizeof paths[i], "%s/%s", argv[1], names[i]);
  const struct timespec pass = {0, 500 * 1000 * 1000};
  for (;;) {
    struct stat st;
    int found = 0;
    for (int i = 0; i < 10; ++i) found += stat(paths[i], &st) == 0 && i == 0;
    if (found) return 0;
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pass, NULL);
  }
}
