/* Cadenzo: says what the desktop's media player is doing, as one line on
 * standard output. The player that counts is the first MPRIS player on the
 * session bus (in sorted bus-name order) that is playing, else the first one;
 * its process comes from the bus daemon. Lines:
 *   "playing=%d pid=%d"  both answers came
 *   "no answer"          a question got no answer within 1 s
 *   "no MediaRemote"     there is no session bus to ask
 * Built against sd-bus and the C library only. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <systemd/sd-bus.h>

#define CADENZO_EXPORT __attribute__((visibility("default")))

static const char prefix[] = "org.mpris.MediaPlayer2.";

static uint64_t now_usec(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static uint64_t left_usec(uint64_t deadline) {
  uint64_t now = now_usec();
  return deadline > now + 1 ? deadline - now : 1;
}

static int compare_names(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

static void say(const char* line) {
  fputs(line, stdout);
  fflush(stdout);
}

/* The players' bus names, sorted; NULL with *count 0 when there are none.
 * Returns a negative value when the bus did not answer in time. */
static int list_players(sd_bus* bus, uint64_t deadline, char*** names, size_t* count) {
  sd_bus_message* call = NULL;
  sd_bus_message* reply = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char** all = NULL;
  size_t n = 0, kept = 0;
  int r;

  *names = NULL;
  *count = 0;
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "ListNames");
  if (r < 0) return r;
  r = sd_bus_call(bus, call, left_usec(deadline), &error, &reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  if (r < 0) return r;
  r = sd_bus_message_read_strv(reply, &all);
  sd_bus_message_unref(reply);
  if (r < 0) return r;
  if (!all) return 0;
  while (all[n]) n++;
  for (size_t i = 0; i < n; i++) {
    if (strncmp(all[i], prefix, sizeof prefix - 1) == 0)
      all[kept++] = all[i];
    else
      free(all[i]);
  }
  all[kept] = NULL;
  qsort(all, kept, sizeof *all, compare_names);
  *names = all;
  *count = kept;
  return 0;
}

static void free_names(char** names) {
  if (!names) return;
  for (char** p = names; *p; p++) free(*p);
  free(names);
}

/* 1 playing, 0 not, negative when the player did not answer. */
static int is_playing(sd_bus* bus, const char* name, uint64_t deadline) {
  sd_bus_message* call = NULL;
  sd_bus_message* reply = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const char* status = NULL;
  int r = sd_bus_message_new_method_call(bus, &call, name, "/org/mpris/MediaPlayer2",
                                         "org.freedesktop.DBus.Properties", "Get");
  if (r < 0) return r;
  r = sd_bus_message_append(call, "ss", "org.mpris.MediaPlayer2.Player", "PlaybackStatus");
  if (r >= 0) r = sd_bus_call(bus, call, left_usec(deadline), &error, &reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  if (r < 0) return r;
  r = sd_bus_message_read(reply, "v", "s", &status);
  r = r >= 0 ? (status && strcmp(status, "Playing") == 0) : r;
  sd_bus_message_unref(reply);
  return r;
}

CADENZO_EXPORT void np_print(void) {
  sd_bus* bus = NULL;
  char** names = NULL;
  size_t count = 0;
  const char* chosen = NULL;
  int playing = 0;
  int32_t pid = 0;
  uint64_t deadline;

  if (sd_bus_open_user(&bus) < 0) {
    say("no MediaRemote\n");
    return;
  }

  /* First question: is the player playing? */
  deadline = now_usec() + 1000000u;
  int r = list_players(bus, deadline, &names, &count);
  if (r < 0) {
    /* A bus that refuses us outright is no bus; one that is slow gave no answer. */
    say(r == -ETIMEDOUT ? "no answer\n" : "no MediaRemote\n");
    sd_bus_flush_close_unref(bus);
    return;
  }
  for (size_t i = 0; i < count; i++) {
    r = is_playing(bus, names[i], deadline);
    if (r == -ETIMEDOUT && now_usec() >= deadline) {
      say("no answer\n");
      free_names(names);
      sd_bus_flush_close_unref(bus);
      return;
    }
    if (r > 0) {
      chosen = names[i];
      playing = 1;
      break;
    }
  }
  if (!chosen && count > 0) chosen = names[0];

  /* Second question: which process plays? */
  if (chosen) {
    sd_bus_message* call = NULL;
    sd_bus_message* reply = NULL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t owner = 0;
    deadline = now_usec() + 1000000u;
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    if (r >= 0) r = sd_bus_message_append(call, "s", chosen);
    if (r >= 0) r = sd_bus_call(bus, call, left_usec(deadline), &error, &reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    if (r >= 0) r = sd_bus_message_read(reply, "u", &owner);
    sd_bus_message_unref(reply);
    if (r < 0) {
      say("no answer\n");
      free_names(names);
      sd_bus_flush_close_unref(bus);
      return;
    }
    pid = (int32_t)owner;
  }

  printf("playing=%d pid=%d\n", playing, (int)pid);
  fflush(stdout);
  free_names(names);
  sd_bus_flush_close_unref(bus);
}
