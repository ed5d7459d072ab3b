/* The idle anchor that costs nothing: a process that blocks until the file
 * "stop" appears in the directory it is given, and does nothing else. It
 * waits on a directory watch, so it never wakes before then. */

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 64;
  }
  char stop[PATH_MAX];
  snprintf(stop, sizeof stop, "%s/stop", argv[1]);
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, argv[1], IN_CREATE | IN_MOVED_TO) < 0) return 1;
  char events[4096];
  struct stat st;
  while (stat(stop, &st) != 0) {
    if (read(watch, events, sizeof events) < 0) return 1;
  }
  return 0;
}
