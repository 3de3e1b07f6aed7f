// A full disk for one process, loaded with LD_PRELOAD (Linux): writes to files whose path
// begins with a given prefix fail with ENOSPC from a chosen point on. Set in the environment:
//
//   VARNOK_ENOSPC_PREFIX  absolute path prefix of the files concerned (required)
//   VARNOK_ENOSPC_BYTES   this many bytes fit; the write that crosses the limit is cut short
//                         there, and every later one fails
//   VARNOK_ENOSPC_CALL    the nth write call (counted from 1) fails, and every later one
//   VARNOK_ENOSPC_SYNC    when "1", writes go through but flushing the files to the disk
//                         (fsync, fdatasync) fails, as with delayed allocation
//   VARNOK_ENOSPC_RENAME  when "1", renaming anything to a path under the prefix fails: the
//                         directory has no room left for the new entry
//   VARNOK_ENOSPC_LOG     a file that gets one line "<call> <path>" per call made to fail
//
// Once full, the disk stays full for the rest of the process. Writes through stdio are caught at
// fwrite: the C library's own buffer flushes do not go through the interposed write(). Growing a
// file with ftruncate or fallocate counts as writing the bytes it grows by.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static struct {
  pthread_once_t once;
  pthread_mutex_t mu;
  const char* prefix;
  size_t prefixLen;
  long long bytes; // -1: no byte limit
  long long call;  // 0: no call limit
  int sync;
  int rename;
  int logFd;
  long long written;
  long long calls;
  int full;
} g = {PTHREAD_ONCE_INIT, PTHREAD_MUTEX_INITIALIZER, NULL, 0, -1, 0, 0, 0, -1, 0, 0, 0};

// Calls made by the C library on behalf of an intercepted call pass through.
static __thread int inside;

static void configure(void) {
  g.prefix = getenv("VARNOK_ENOSPC_PREFIX");
  g.prefixLen = g.prefix ? strlen(g.prefix) : 0;
  const char* v = getenv("VARNOK_ENOSPC_BYTES");
  if (v && *v) g.bytes = atoll(v);
  v = getenv("VARNOK_ENOSPC_CALL");
  if (v && *v) g.call = atoll(v);
  v = getenv("VARNOK_ENOSPC_SYNC");
  g.sync = v && strcmp(v, "1") == 0;
  v = getenv("VARNOK_ENOSPC_RENAME");
  g.rename = v && strcmp(v, "1") == 0;
  v = getenv("VARNOK_ENOSPC_LOG");
  if (v && *v) g.logFd = open(v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

static void* next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) abort();
  return f;
}

// The path of the file open as fd, when it lies under the prefix.
static int concerned(int fd, char* path, size_t size) {
  pthread_once(&g.once, configure);
  if (g.prefixLen == 0 || fd < 0) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return strncmp(path, g.prefix, g.prefixLen) == 0;
}

static void note(const char* call, const char* path) {
  if (g.logFd < 0) return;
  char line[PATH_MAX + 64];
  int n = snprintf(line, sizeof line, "%s %s\n", call, path);
  static ssize_t (*realWrite)(int, const void*, size_t);
  if (!realWrite) realWrite = (ssize_t(*)(int, const void*, size_t))next("write");
  if (n > 0) realWrite(g.logFd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

// How many of the n bytes a write to the file at path may put on the disk.
static size_t allowance(const char* call, const char* path, size_t n) {
  size_t allowed = n;
  pthread_mutex_lock(&g.mu);
  ++g.calls;
  if (g.call > 0 && g.calls >= g.call) g.full = 1;
  if (g.full) {
    allowed = 0;
  } else if (g.bytes >= 0) {
    const long long left = g.bytes - g.written;
    if ((long long)n > left) {
      allowed = (size_t)(left > 0 ? left : 0);
      g.full = 1;
    }
    g.written += (long long)allowed;
  }
  pthread_mutex_unlock(&g.mu);
  if (allowed < n) note(call, path);
  return allowed;
}

ssize_t write(int fd, const void* buf, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t))next("write");
  char path[PATH_MAX];
  if (inside || n == 0 || !concerned(fd, path, sizeof path)) return real(fd, buf, n);
  const size_t allowed = allowance("write", path, n);
  if (allowed == 0) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, allowed);
}

static ssize_t positional(const char* name, int fd, const void* buf, size_t n, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))next("pwrite");
  char path[PATH_MAX];
  if (inside || n == 0 || !concerned(fd, path, sizeof path)) return real(fd, buf, n, offset);
  const size_t allowed = allowance(name, path, n);
  if (allowed == 0) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, allowed, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return positional("pwrite", fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  return positional("pwrite64", fd, buf, n, (off_t)offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static ssize_t (*real)(int, const struct iovec*, int);
  if (!real) real = (ssize_t(*)(int, const struct iovec*, int))next("writev");
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  char path[PATH_MAX];
  if (inside || total == 0 || !concerned(fd, path, sizeof path)) return real(fd, iov, count);
  size_t allowed = allowance("writev", path, total);
  if (allowed == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (allowed == total) return real(fd, iov, count);
  // Cut short: only the leading bytes that fit.
  struct iovec cut[IOV_MAX];
  int used = 0;
  for (int i = 0; i < count && used < IOV_MAX && allowed > 0; ++i) {
    cut[used] = iov[i];
    if (cut[used].iov_len > allowed) cut[used].iov_len = allowed;
    allowed -= cut[used].iov_len;
    ++used;
  }
  return real(fd, cut, used);
}

size_t fwrite(const void* ptr, size_t size, size_t count, FILE* stream) {
  static size_t (*real)(const void*, size_t, size_t, FILE*);
  if (!real) real = (size_t(*)(const void*, size_t, size_t, FILE*))next("fwrite");
  char path[PATH_MAX];
  if (inside || size == 0 || count == 0 || !concerned(fileno(stream), path, sizeof path))
    return real(ptr, size, count, stream);
  const size_t allowed = allowance("fwrite", path, size * count) / size;
  ++inside;
  const size_t done = allowed > 0 ? real(ptr, size, allowed, stream) : 0;
  --inside;
  if (allowed < count) errno = ENOSPC;
  return done;
}

// Growing a file to length takes the bytes it grows by.
static int grows(const char* call, int fd, off_t length) {
  char path[PATH_MAX];
  struct stat st;
  if (inside || !concerned(fd, path, sizeof path) || fstat(fd, &st) != 0 || length <= st.st_size)
    return 0;
  const size_t more = (size_t)(length - st.st_size);
  return allowance(call, path, more) < more;
}

int ftruncate(int fd, off_t length) {
  static int (*real)(int, off_t);
  if (!real) real = (int (*)(int, off_t))next("ftruncate");
  if (grows("ftruncate", fd, length)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, length);
}

int ftruncate64(int fd, off64_t length) { return ftruncate(fd, (off_t)length); }

int fallocate(int fd, int mode, off_t offset, off_t length) {
  static int (*real)(int, int, off_t, off_t);
  if (!real) real = (int (*)(int, int, off_t, off_t))next("fallocate");
  if (grows("fallocate", fd, offset + length)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  return fallocate(fd, mode, (off_t)offset, (off_t)length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  static int (*real)(int, off_t, off_t);
  if (!real) real = (int (*)(int, off_t, off_t))next("posix_fallocate");
  if (grows("posix_fallocate", fd, offset + length)) return ENOSPC;
  return real(fd, offset, length);
}

static int flushes(const char* call, int fd) {
  char path[PATH_MAX];
  if (inside || !concerned(fd, path, sizeof path) || !g.sync) return 1;
  note(call, path);
  errno = ENOSPC;
  return 0;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next("fsync");
  return flushes("fsync", fd) ? real(fd) : -1;
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next("fdatasync");
  return flushes("fdatasync", fd) ? real(fd) : -1;
}

static int roomFor(const char* call, const char* to) {
  pthread_once(&g.once, configure);
  if (!g.rename || g.prefixLen == 0 || strncmp(to, g.prefix, g.prefixLen) != 0) return 1;
  note(call, to);
  errno = ENOSPC;
  return 0;
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))next("rename");
  return roomFor("rename", to) ? real(from, to) : -1;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) real = (int (*)(int, const char*, int, const char*))next("renameat");
  return roomFor("renameat", to) ? real(fromDir, from, toDir, to) : -1;
}
