// A small stand-in for the guest agent, run inside the Linux test guest. It speaks the agent
// channel's frames (4-byte little-endian length, then a JSON object) on the virtio console port
// named org.kelto.agent.0:
//  - at start it says "hello" (version 5), then "guest-info" and "monitors";
//  - "exec" requests run through /bin/sh -c, or, when they carry "args", as the program itself
//    with those arguments (one child each, so a slow command does not hold up the others), and are
//    answered with "exec-result";
//  - an "exec" whose shell is "agent-send" sends its command text as a raw frame (so a test can
//    make the guest say anything), and one whose shell is "agent-restart" closes the port and
//    opens it again after the command's number of milliseconds;
//  - every frame received is appended, one per line, to /tmp/agent-received.log.
// Diagnostics go to the console as "fake-agent: ..." lines.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PORT_NAME "org.kelto.agent.0"
#define MAX_FRAME (1 << 20)
#define MAX_OUTPUT (64 * 1024)

static int port = -1;

static void say(const char* what) {
  fprintf(stderr, "fake-agent: %s\n", what);
}

// The /dev node of the named port, found through sysfs (no udev in the test guest).
static int findPort(char* path, size_t size) {
  DIR* dir = opendir("/sys/class/virtio-ports");
  if (!dir) return -1;
  struct dirent* e;
  int found = -1;
  while ((e = readdir(dir))) {
    if (e->d_name[0] == '.') continue;
    char namePath[512], name[128] = {0};
    snprintf(namePath, sizeof namePath, "/sys/class/virtio-ports/%s/name", e->d_name);
    FILE* f = fopen(namePath, "r");
    if (!f) continue;
    if (fgets(name, sizeof name, f)) {
      name[strcspn(name, "\n")] = 0;
      if (strcmp(name, PORT_NAME) == 0) {
        snprintf(path, size, "/dev/%s", e->d_name);
        found = 0;
      }
    }
    fclose(f);
  }
  closedir(dir);
  return found;
}

static void sleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static int writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += w;
    n -= (size_t)w;
  }
  return 0;
}

// One frame in one write, so frames of several children never interleave.
static int sendFrame(const char* json) {
  size_t n = strlen(json);
  char* buf = malloc(n + 4);
  if (!buf) return -1;
  buf[0] = (char)(n & 0xff);
  buf[1] = (char)((n >> 8) & 0xff);
  buf[2] = (char)((n >> 16) & 0xff);
  buf[3] = (char)((n >> 24) & 0xff);
  memcpy(buf + 4, json, n);
  int r = writeAll(port, buf, n + 4);
  free(buf);
  return r;
}

// A growing text buffer.
typedef struct {
  char* p;
  size_t n, cap;
} Text;

static void put(Text* t, const char* s, size_t n) {
  if (t->n + n + 1 > t->cap) {
    size_t cap = t->cap ? t->cap : 256;
    while (cap < t->n + n + 1) cap *= 2;
    t->p = realloc(t->p, cap);
    t->cap = cap;
  }
  memcpy(t->p + t->n, s, n);
  t->n += n;
  t->p[t->n] = 0;
}

static void puts0(Text* t, const char* s) {
  put(t, s, strlen(s));
}

// JSON string contents for bytes (control bytes escaped, the rest passed as they are).
static void putEscaped(Text* t, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    char esc[8];
    if (c == '"' || c == '\\') {
      esc[0] = '\\';
      esc[1] = (char)c;
      put(t, esc, 2);
    } else if (c < 0x20) {
      snprintf(esc, sizeof esc, "\\u%04x", c);
      put(t, esc, 6);
    } else {
      put(t, (const char*)&c, 1);
    }
  }
}

// The value of "key" in a flat JSON object: where it starts, or NULL.
static const char* findKey(const char* json, const char* key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\"", key);
  const char* p = json;
  while ((p = strstr(p, pattern))) {
    const char* q = p + strlen(pattern);
    while (*q == ' ') ++q;
    if (*q == ':') {
      ++q;
      while (*q == ' ') ++q;
      return q;
    }
    p = q;
  }
  return NULL;
}

// The JSON string starting at *at (its opening quote), unescaped (\uXXXX below 0x80 only,
// others kept as "?"); *at is left after its closing quote.
static char* parseString(const char** at) {
  const char* p = *at + 1;
  Text t = {0};
  put(&t, "", 0);
  while (*p && *p != '"') {
    if (*p == '\\' && p[1]) {
      ++p;
      char c = *p;
      switch (c) {
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case 'r': c = '\r'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'u': {
          unsigned v = 0;
          if (sscanf(p + 1, "%4x", &v) == 1) p += 4;
          c = v < 0x80 ? (char)v : '?';
          break;
        }
        default: break;
      }
      put(&t, &c, 1);
      ++p;
    } else {
      put(&t, p++, 1);
    }
  }
  *at = *p ? p + 1 : p;
  return t.p;
}

// A string value; NULL when absent.
static char* stringValue(const char* json, const char* key) {
  const char* p = findKey(json, key);
  if (!p || *p != '"') return NULL;
  return parseString(&p);
}

// An array of strings as a NULL-terminated list after `first` (which takes slot 0); NULL when the
// key is absent or not such an array. Free each entry after slot 0, then the list.
static char** stringArray(const char* json, const char* key, char* first) {
  const char* p = findKey(json, key);
  if (!p || *p != '[') return NULL;
  size_t n = 1, room = 8;
  char** list = malloc(room * sizeof *list);
  if (!list) return NULL;
  list[0] = first;
  ++p;
  for (;;) {
    while (*p == ' ' || *p == ',') ++p;
    if (*p != '"') break;
    if (n + 2 > room) {
      char** grown = realloc(list, (room *= 2) * sizeof *list);
      if (!grown) break;
      list = grown;
    }
    list[n++] = parseString(&p);
  }
  list[n] = NULL;
  return list;
}

static int intValue(const char* json, const char* key, long long* out) {
  const char* p = findKey(json, key);
  if (!p) return 0;
  char* end;
  *out = strtoll(p, &end, 10);
  return end != p;
}

static void appendReceived(const char* json) {
  int fd = open("/tmp/agent-received.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  Text t = {0};
  puts0(&t, json);
  put(&t, "\n", 1);
  writeAll(fd, t.p, t.n);
  free(t.p);
  close(fd);
}

// Reads a pipe until it closes, keeping at most MAX_OUTPUT bytes.
static void drain(int fd, Text* into, int* truncated) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t keep = (size_t)n;
    if (into->n + keep > MAX_OUTPUT) {
      keep = into->n < MAX_OUTPUT ? MAX_OUTPUT - into->n : 0;
      *truncated = 1;
    }
    put(into, buf, keep);
  }
}

// Runs the command (through the shell, or with `argv` as the program itself) in a grandchild
// and answers; runs in a child of the agent.
static void runExec(long long id, const char* command, char** argv) {
  // The agent lets its children go unwaited; this one waits for the command's status.
  signal(SIGCHLD, SIG_DFL);
  int out[2], err[2];
  if (pipe(out) || pipe(err)) _exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(port);
    if (argv)
      execvp(command, argv);
    else
      execl("/bin/sh", "sh", "-c", command, (char*)NULL);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Text o = {0}, e = {0};
  put(&o, "", 0);
  put(&e, "", 0);
  int truncated = 0;
  // stderr is read after stdout; commands here write little to it.
  drain(out[0], &o, &truncated);
  drain(err[0], &e, &truncated);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Text r = {0};
  char head[96];
  snprintf(head, sizeof head, "{\"type\":\"exec-result\",\"id\":%lld,\"exitCode\":%d,\"stdout\":\"",
           id, code);
  puts0(&r, head);
  putEscaped(&r, o.p, o.n);
  puts0(&r, "\",\"stderr\":\"");
  putEscaped(&r, e.p, e.n);
  puts0(&r, truncated ? "\",\"timedOut\":false,\"truncated\":true}" : "\",\"timedOut\":false,\"truncated\":false}");
  sendFrame(r.p);
}

static void greet(void) {
  sendFrame("{\"type\":\"hello\",\"version\":5,\"agent\":\"fake-agent\"}");
  sendFrame("{\"type\":\"guest-info\",\"hostname\":\"kelto-guest\",\"ip\":\"10.0.2.15\",\"osVersion\":\"Linux test\"}");
  sendFrame("{\"type\":\"monitors\",\"vx\":0,\"vy\":0,\"vw\":1024,\"vh\":768,\"x\":0,\"y\":0,"
            "\"width\":1024,\"height\":768,\"px\":0,\"py\":0,\"pw\":1024,\"ph\":768,\"count\":1,"
            "\"adapter\":\"fake\"}");
}

static int openPort(void) {
  char path[300];
  for (;;) {
    if (findPort(path, sizeof path) == 0) {
      int fd = open(path, O_RDWR);
      if (fd >= 0) return fd;
    }
    sleepMs(200);
  }
}

// Handles one received frame; returns the milliseconds to stay closed for a restart, else -1.
static long handle(const char* json) {
  appendReceived(json);
  char* type = stringValue(json, "type");
  long restart = -1;
  if (type && strcmp(type, "exec") == 0) {
    long long id = 0;
    char* command = stringValue(json, "command");
    char* shell = stringValue(json, "shell");
    if (intValue(json, "id", &id) && command) {
      if (shell && strcmp(shell, "agent-send") == 0) {
        sendFrame(command);
        char done[96];
        snprintf(done, sizeof done,
                 "{\"type\":\"exec-result\",\"id\":%lld,\"exitCode\":0,\"stdout\":\"\",\"stderr\":\"\"}", id);
        sendFrame(done);
      } else if (shell && strcmp(shell, "agent-restart") == 0) {
        restart = atol(command);
      } else if (fork() == 0) {
        runExec(id, command, stringArray(json, "args", command));
        _exit(0);
      }
    }
    free(command);
    free(shell);
  }
  free(type);
  return restart;
}

int main(void) {
  signal(SIGCHLD, SIG_IGN);  // exec children are never waited for
  signal(SIGPIPE, SIG_IGN);
  port = openPort();
  say("port açık");
  greet();
  unsigned char* buf = malloc(MAX_FRAME + 4);
  size_t have = 0;
  for (;;) {
    ssize_t n = read(port, buf + have, MAX_FRAME + 4 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The host went away (or the device was reset): start over.
      close(port);
      sleepMs(200);
      port = openPort();
      have = 0;
      greet();
      continue;
    }
    have += (size_t)n;
    while (have >= 4) {
      uint32_t len = (uint32_t)buf[0] | (uint32_t)buf[1] << 8 | (uint32_t)buf[2] << 16 | (uint32_t)buf[3] << 24;
      if (len > MAX_FRAME) {
        say("çerçeve çok büyük");
        have = 0;
        break;
      }
      if (have < len + 4) break;
      char* json = malloc(len + 1);
      memcpy(json, buf + 4, len);
      json[len] = 0;
      memmove(buf, buf + 4 + len, have - 4 - len);
      have -= 4 + len;
      long restart = handle(json);
      free(json);
      if (restart >= 0) {
        close(port);
        say("port kapatıldı");
        sleepMs(restart);
        port = openPort();
        say("port yeniden açık");
        have = 0;
        greet();
        break;
      }
    }
  }
}
