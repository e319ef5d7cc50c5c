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
//  - an "exec" for the Windows shells ("cmd", "powershell") stands in for the command interpreter:
//    Windows paths become guest paths (drive X: is the folder /win/x, %SystemDrive% is C:, the
//    shared folders are mounted at /win/z), "copy" and "type" act on the files, the tools probe's
//    command reports the tools folder, the display driver's package and the CD drives from those
//    folders, and anything else runs through /bin/sh -c;
//  - "run-exe" runs the named file as a shell script (its command line as the one argument) and
//    reports "started" with the pid, then "exited" with the exit code ("invalid" when the file is
//    missing);
//  - "apps-request" is answered with the frame in /etc/fake-agent-apps.json when the guest has
//    one; "launch" of "shell:AppsFolder\<id>" runs the script /win/apps/<id> with the launch's
//    file as a guest path, and answers with a "status" of kind "launch";
//  - started with --user-session, it says "user-session" after every greeting, as an agent does
//    when a user logs on;
//  - "ping" is answered with "pong" of the same seq, as the agent answers the host's ping after a
//    resume;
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
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PORT_NAME "org.kelto.agent.0"
#define MAX_FRAME (1 << 20)
#define MAX_OUTPUT (64 * 1024)

static int port = -1;
static int userSession = 0;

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

// Sends an "exec-result".
static void sendResult(long long id, int code, const Text* o, const Text* e, int truncated) {
  Text r = {0};
  char head[96];
  snprintf(head, sizeof head, "{\"type\":\"exec-result\",\"id\":%lld,\"exitCode\":%d,\"stdout\":\"",
           id, code);
  puts0(&r, head);
  putEscaped(&r, o->p, o->n);
  puts0(&r, "\",\"stderr\":\"");
  putEscaped(&r, e->p, e->n);
  puts0(&r, truncated ? "\",\"timedOut\":false,\"truncated\":true}" : "\",\"timedOut\":false,\"truncated\":false}");
  sendFrame(r.p);
  free(r.p);
}

// A Windows path as a path in this guest: "%SystemDrive%" is C:, drive X: is /win/x, backslashes
// are slashes.
static char* guestPath(const char* win) {
  Text t = {0};
  put(&t, "", 0);
  const char* p = win;
  if (strncasecmp(p, "%SystemDrive%", 13) == 0) {
    puts0(&t, "/win/c");
    p += 13;
  } else if (((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':') {
    char drive[8];
    snprintf(drive, sizeof drive, "/win/%c", p[0] | 0x20);
    puts0(&t, drive);
    p += 2;
    if (*p != '\\' && *p != '/') put(&t, "/", 1);
  }
  for (; *p; ++p) put(&t, *p == '\\' ? "/" : p, 1);
  return t.p;
}

// The next word of a command line (between double quotes, or up to white space); NULL at the end.
static char* nextWord(const char** at) {
  const char* p = *at;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return NULL;
  Text t = {0};
  put(&t, "", 0);
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') put(&t, p++, 1);
    if (*p) ++p;
  } else {
    while (*p && *p != ' ' && *p != '\t') put(&t, p++, 1);
  }
  *at = p;
  return t.p;
}

static int copyFile(const char* from, const char* to, Text* err) {
  char target[1024];
  struct stat st;
  if (stat(to, &st) == 0 && S_ISDIR(st.st_mode)) {
    const char* base = strrchr(from, '/');
    snprintf(target, sizeof target, "%s/%s", to, base ? base + 1 : from);
  } else {
    snprintf(target, sizeof target, "%s", to);
  }
  int in = open(from, O_RDONLY);
  if (in < 0) {
    puts0(err, "The system cannot find the file specified.\r\n");
    return 1;
  }
  int out = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    close(in);
    puts0(err, "Access is denied.\r\n");
    return 1;
  }
  char buf[65536];
  ssize_t n;
  int failed = 0;
  while ((n = read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = 1;
      break;
    }
    if (writeAll(out, buf, (size_t)n) != 0) {
      failed = 1;
      break;
    }
  }
  close(in);
  if (close(out) != 0) failed = 1;
  if (failed) puts0(err, "The file could not be copied.\r\n");
  return failed;
}

// A file's contents onto `into`; whether it could be read.
static int appendFile(Text* into, const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  int truncated = 0;
  drain(fd, into, &truncated);
  close(fd);
  return 1;
}

// The tools probe: the version and state files of the tools folder its command names, the
// display driver's package folders, and each CD drive D: to R: holding a tools-version.txt.
static void toolsProbe(const char* command, Text* o) {
  const char* start = strstr(command, "type \"");
  const char* end = strstr(command, "\\tools-version.txt\"");
  char* folder = NULL;
  if (start && end && end > start + 6) {
    size_t n = (size_t)(end - start - 6);
    char* win = malloc(n + 1);
    memcpy(win, start + 6, n);
    win[n] = 0;
    folder = guestPath(win);
    free(win);
  }
  char path[1024];
  puts0(o, "@ver\r\n");
  snprintf(path, sizeof path, "%s/tools-version.txt", folder ? folder : "/nonexistent");
  appendFile(o, path);
  puts0(o, "\r\n@state\r\n");
  snprintf(path, sizeof path, "%s/tools-state.txt", folder ? folder : "/nonexistent");
  appendFile(o, path);
  puts0(o, "\r\n@vd\r\n");
  DIR* dir = opendir("/win/c/Windows/System32/DriverStore/FileRepository");
  if (dir) {
    struct dirent* e;
    while ((e = readdir(dir)))
      if (strncasecmp(e->d_name, "keltovd.inf_", 12) == 0) {
        puts0(o, e->d_name);
        puts0(o, "\r\n");
      }
    closedir(dir);
  }
  puts0(o, "@cd\r\n");
  for (char d = 'd'; d <= 'r'; ++d) {
    snprintf(path, sizeof path, "/win/%c/tools-version.txt", d);
    if (access(path, R_OK) != 0) continue;
    char drive[8];
    snprintf(drive, sizeof drive, "%c:\r\n", d - 'a' + 'A');
    puts0(o, drive);
    appendFile(o, path);
    puts0(o, "\r\n");
  }
  free(folder);
}

// The few command-interpreter commands the host sends, done here; returns the exit code, or -1
// when the command is none of them.
static int windowsShell(const char* command, Text* o, Text* e) {
  if (strncmp(command, "(echo @ver", 10) == 0) {
    toolsProbe(command, o);
    return 0;
  }
  const char* p = command;
  char* verb = nextWord(&p);
  if (!verb) return -1;
  int code = -1;
  if (strcasecmp(verb, "copy") == 0) {
    char* words[2] = {NULL, NULL};
    int n = 0;
    char* w;
    while ((w = nextWord(&p))) {
      if (w[0] == '/' || n == 2) {
        free(w);
        continue;
      }
      words[n++] = w;
    }
    if (n == 2) {
      char* from = guestPath(words[0]);
      char* to = guestPath(words[1]);
      code = copyFile(from, to, e);
      if (code == 0) puts0(o, "        1 file(s) copied.\r\n");
      free(from);
      free(to);
    } else {
      puts0(e, "The syntax of the command is incorrect.\r\n");
      code = 1;
    }
    free(words[0]);
    free(words[1]);
  } else if (strcasecmp(verb, "type") == 0) {
    char* file = nextWord(&p);
    char* path = file ? guestPath(file) : NULL;
    code = path && appendFile(o, path) ? 0 : 1;
    if (code) puts0(e, "The system cannot find the file specified.\r\n");
    free(file);
    free(path);
  }
  free(verb);
  return code;
}

// Runs the command (through the shell, or with `argv` as the program itself) in a grandchild
// and answers; runs in a child of the agent. `windows`: the command is for the Windows shells.
static void runExec(long long id, const char* command, char** argv, const char* cwd, int windows) {
  // The agent lets its children go unwaited; this one waits for the command's status.
  signal(SIGCHLD, SIG_DFL);
  Text o = {0}, e = {0};
  put(&o, "", 0);
  put(&e, "", 0);
  if (cwd) {
    char* dir = windows ? guestPath(cwd) : strdup(cwd);
    int failed = chdir(dir) != 0;
    free(dir);
    if (failed) {
      puts0(&e, "The directory name is invalid.\r\n");
      sendResult(id, 1, &o, &e, 0);
      return;
    }
  }
  if (windows && !argv) {
    int code = windowsShell(command, &o, &e);
    if (code >= 0) {
      sendResult(id, code, &o, &e, 0);
      return;
    }
  }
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
  int truncated = 0;
  // stderr is read after stdout; commands here write little to it.
  drain(out[0], &o, &truncated);
  drain(err[0], &e, &truncated);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  sendResult(id, code, &o, &e, truncated);
}

static void sendRunStatus(long long seq, const char* state, long pid, int withCode, int code, const char* detail) {
  char frame[512];
  int n = snprintf(frame, sizeof frame, "{\"type\":\"run-exe-status\",\"seq\":%lld,\"state\":\"%s\",\"detail\":\"%s\"",
                   seq, state, detail);
  if (pid > 0) n += snprintf(frame + n, sizeof frame - (size_t)n, ",\"pid\":%ld", pid);
  if (withCode) n += snprintf(frame + n, sizeof frame - (size_t)n, ",\"code\":%d", code);
  snprintf(frame + n, sizeof frame - (size_t)n, "}");
  sendFrame(frame);
}

static void sendStatus(const char* kind, const char* detail) {
  Text t = {0};
  puts0(&t, "{\"type\":\"status\",\"kind\":\"");
  puts0(&t, kind);
  puts0(&t, "\",\"detail\":\"");
  putEscaped(&t, detail, strlen(detail));
  puts0(&t, "\"}");
  sendFrame(t.p);
  free(t.p);
}

// Starts an application of the apps list (a script in /win/apps) with the file, if any; runs in a
// child of the agent.
static void launchApp(const char* target, const char* file) {
  signal(SIGCHLD, SIG_DFL);
  const char* prefix = "shell:AppsFolder\\";
  char detail[600];
  if (strncasecmp(target, prefix, strlen(prefix)) != 0 || strchr(target + strlen(prefix), '\\') ||
      strchr(target + strlen(prefix), '/')) {
    snprintf(detail, sizeof detail, "bilinmeyen hedef %s", target);
    sendStatus("launch", detail);
    return;
  }
  char script[512];
  snprintf(script, sizeof script, "/win/apps/%s", target + strlen(prefix));
  if (access(script, R_OK) != 0) {
    snprintf(detail, sizeof detail, "uygulama yok %s", target);
    sendStatus("launch", detail);
    return;
  }
  char* path = file ? guestPath(file) : NULL;
  pid_t pid = fork();
  if (pid == 0) {
    close(port);
    execl("/bin/sh", "sh", script, path, (char*)NULL);
    _exit(127);
  }
  snprintf(detail, sizeof detail, "başlatıldı %s %s", target, path ? path : "-");
  sendStatus("launch", detail);
  free(path);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs a "run-exe" request's file as a shell script; runs in a child of the agent.
static void runProgram(long long seq, const char* file, const char* cmdline) {
  signal(SIGCHLD, SIG_DFL);
  char* path = guestPath(file);
  if (access(path, R_OK) != 0) {
    sendRunStatus(seq, "invalid", 0, 0, 0, "dosya yok");
    free(path);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(port);
    if (cmdline && *cmdline)
      execl("/bin/sh", "sh", path, cmdline, (char*)NULL);
    else
      execl("/bin/sh", "sh", path, (char*)NULL);
    _exit(127);
  }
  free(path);
  if (pid < 0) {
    sendRunStatus(seq, "failed", 0, 1, errno, "fork");
    return;
  }
  sendRunStatus(seq, "started", (long)pid, 0, 0, "");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  sendRunStatus(seq, "exited", (long)pid, 1, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "");
}

static void greet(void) {
  sendFrame("{\"type\":\"hello\",\"version\":5,\"agent\":\"fake-agent\"}");
  sendFrame("{\"type\":\"guest-info\",\"hostname\":\"kelto-guest\",\"ip\":\"10.0.2.15\",\"osVersion\":\"Linux test\"}");
  sendFrame("{\"type\":\"monitors\",\"vx\":0,\"vy\":0,\"vw\":1024,\"vh\":768,\"x\":0,\"y\":0,"
            "\"width\":1024,\"height\":768,\"px\":0,\"py\":0,\"pw\":1024,\"ph\":768,\"count\":1,"
            "\"adapter\":\"fake\"}");
  if (userSession) sendFrame("{\"type\":\"user-session\",\"clients\":1}");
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
    char* cwd = stringValue(json, "cwd");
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
        const int windows = shell && (strcmp(shell, "cmd") == 0 || strcmp(shell, "powershell") == 0);
        runExec(id, command, stringArray(json, "args", command), cwd, windows);
        _exit(0);
      }
    }
    free(command);
    free(shell);
    free(cwd);
  } else if (type && strcmp(type, "ping") == 0) {
    long long seq = 0;
    if (intValue(json, "seq", &seq)) {
      char pong[64];
      snprintf(pong, sizeof pong, "{\"type\":\"pong\",\"seq\":%lld}", seq);
      sendFrame(pong);
    }
  } else if (type && strcmp(type, "apps-request") == 0) {
    Text apps = {0};
    put(&apps, "", 0);
    if (appendFile(&apps, "/etc/fake-agent-apps.json")) {
      while (apps.n > 0 && (apps.p[apps.n - 1] == '\n' || apps.p[apps.n - 1] == '\r')) apps.p[--apps.n] = 0;
      sendFrame(apps.p);
    }
    free(apps.p);
  } else if (type && strcmp(type, "launch") == 0) {
    char* target = stringValue(json, "target");
    char* file = stringValue(json, "file");
    if (target && fork() == 0) {
      launchApp(target, file);
      _exit(0);
    }
    free(target);
    free(file);
  } else if (type && strcmp(type, "run-exe") == 0) {
    long long seq = 0;
    char* file = stringValue(json, "file");
    char* cmdline = stringValue(json, "cmdline");
    if (intValue(json, "seq", &seq) && file && fork() == 0) {
      runProgram(seq, file, cmdline);
      _exit(0);
    }
    free(file);
    free(cmdline);
  }
  free(type);
  return restart;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--user-session") == 0) userSession = 1;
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
