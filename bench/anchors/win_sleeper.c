/* The Windows idle anchor that costs nothing of its own: a process that waits
 * on a change notification of the directory it is given until the file
 * "stop" appears there, and does nothing else. Under Wine, what a prefix
 * costs while this is all it runs is Wine's own. */

#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 64;
  }
  char stop[MAX_PATH];
  snprintf(stop, sizeof stop, "%s\\stop", argv[1]);
  const HANDLE change = FindFirstChangeNotificationA(argv[1], FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  if (change == INVALID_HANDLE_VALUE) return 1;
  while (GetFileAttributesA(stop) == INVALID_FILE_ATTRIBUTES) {
    if (WaitForSingleObject(change, INFINITE) != WAIT_OBJECT_0 ||
        !FindNextChangeNotification(change)) {
      return 1;
    }
  }
  return 0;
}
