/* The alarm anchor: what a listener must do to print an alarm at its
 * second, and nothing more. It watches the directory it is given; the file
 * "alarms" there holds one alarm a line, "<epoch seconds> <label>", and is
 * read again whenever it is written or renamed into place. One timerfd on
 * the real-time clock is set to the earliest second still pending; when it
 * fires, the label of every alarm due by then is printed on a line of its
 * own. Each label is printed once. The file "stop" ends it. */

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum { kMaxAlarms = 4096, kMaxLabel = 128 };

struct Alarm {
  int64_t epoch;
  char label[kMaxLabel];
  int printed;
};

static struct Alarm alarms[kMaxAlarms];
static int count;

static int known(const char* label) {
  for (int i = 0; i < count; ++i) {
    if (strcmp(alarms[i].label, label) == 0) return 1;
  }
  return 0;
}

/* Takes in the alarms of the file that are new. */
static void load(const char* path) {
  FILE* in = fopen(path, "r");
  if (!in) return;
  long long epoch;
  char label[kMaxLabel];
  while (count < kMaxAlarms && fscanf(in, "%lld %127s", &epoch, label) == 2) {
    if (known(label)) continue;
    alarms[count].epoch = epoch;
    strcpy(alarms[count].label, label);
    alarms[count].printed = 0;
    ++count;
  }
  fclose(in);
}

/* Prints what is due and sets the timer to the earliest second left. */
static void fire_and_arm(int timer) {
  /* The precise clock: time() reads a coarse one, which may not have
   * reached the second yet when the timer for it fires. */
  struct timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  const int64_t now = (int64_t)clock.tv_sec;
  int64_t next = INT64_MAX;
  for (int i = 0; i < count; ++i) {
    if (alarms[i].printed) continue;
    if (alarms[i].epoch <= now) {
      printf("%s\n", alarms[i].label);
      alarms[i].printed = 1;
    } else if (alarms[i].epoch < next) {
      next = alarms[i].epoch;
    }
  }
  fflush(stdout);
  struct itimerspec when;
  memset(&when, 0, sizeof when);
  if (next != INT64_MAX) when.it_value.tv_sec = (time_t)next;
  timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, NULL);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 64;
  }
  char file[PATH_MAX];
  char stop[PATH_MAX];
  snprintf(file, sizeof file, "%s/alarms", argv[1]);
  snprintf(stop, sizeof stop, "%s/stop", argv[1]);
  const int watch = inotify_init1(IN_CLOEXEC);
  const int timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
  const int wait = epoll_create1(EPOLL_CLOEXEC);
  if (watch < 0 || timer < 0 || wait < 0) return 1;
  if (inotify_add_watch(watch, argv[1], IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) return 1;
  struct epoll_event on_watch = {.events = EPOLLIN, .data.fd = watch};
  struct epoll_event on_timer = {.events = EPOLLIN, .data.fd = timer};
  if (epoll_ctl(wait, EPOLL_CTL_ADD, watch, &on_watch) != 0 ||
      epoll_ctl(wait, EPOLL_CTL_ADD, timer, &on_timer) != 0) {
    return 1;
  }
  load(file);
  fire_and_arm(timer);
  for (;;) {
    struct epoll_event ready[2];
    const int n = epoll_wait(wait, ready, 2, -1);
    for (int i = 0; i < n; ++i) {
      char bytes[4096];
      if (read(ready[i].data.fd, bytes, sizeof bytes) < 0) continue;
      if (ready[i].data.fd == watch) {
        struct stat st;
        if (stat(stop, &st) == 0) return 0;
        load(file);
      }
    }
    fire_and_arm(timer);
  }
}
