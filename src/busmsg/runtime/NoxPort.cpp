#include "busmsg/runtime/NoxPort.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/RegularFile.h"

namespace qmx {
namespace nox {

float ntohf(uint32_t bits) {
  uint32_t host = __builtin_bswap32(bits);
  float f;
  memcpy(&f, &host, 4);
  return f;
}

uint32_t htonf(float value) {
  uint32_t u;
  memcpy(&u, &value, 4);
  return __builtin_bswap32(u);
}

double ntohd(uint64_t bits) {
  uint64_t host = __builtin_bswap64(bits);
  double d;
  memcpy(&d, &host, 8);
  return d;
}

uint64_t htond(double value) {
  uint64_t u;
  memcpy(&u, &value, 8);
  return __builtin_bswap64(u);
}

static void reverseBytes(void* p, int n) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    uint8_t t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

float unaligned_ntohf_inplace(void* p) {
  reverseBytes(p, 4);
  return get_unaligned_float(p);
}
float unaligned_htonf_inplace(void* p) {
  reverseBytes(p, 4);
  return get_unaligned_float(p);
}
double unaligned_ntohd_inplace(void* p) {
  reverseBytes(p, 8);
  return get_unaligned_double(p);
}
double unaligned_htond_inplace(void* p) {
  reverseBytes(p, 8);
  return get_unaligned_double(p);
}

// --- path search ------------------------------------------------------------

namespace {

bool isAbsoluteName(const char* f) {
  if (f[0] == '/' || f[0] == '\\') return true;
  if (f[0] == '.' && f[1] == '/') return true;
  bool letter = (f[0] >= 'a' && f[0] <= 'z') || (f[0] >= 'A' && f[0] <= 'Z');
  return letter && f[1] == ':' && (f[2] == '/' || f[2] == '\\');
}

bool isSeparator(char c) { return c == ' ' || c == ':' || c == '\n' || c == '\t' || c == '\r'; }

struct IntFn {
  int (*fn)(const char*, int);
  int arg;
};

int callIntFn(const char* path, void* ctx) {
  IntFn* f = static_cast<IntFn*>(ctx);
  return f->fn(path, f->arg);
}

void giveFound(char** found, const char* path) {
  if (found) *found = strdup(path);
}

}  // namespace

int path_do_ctx(const char* file, const char* list, int mode, int (*fn)(const char*, void*),
                void* ctx, char** found) {
  if (!file || !fn) return 0;
  if (isAbsoluteName(file)) {
    int r = fn(file, ctx);
    if (r != 0) giveFound(found, file);
    return r;
  }
  const char* source;
  if (mode & PATH_DO_LITERAL) {
    source = list;
    mode &= ~PATH_DO_LITERAL;
  } else {
    source = list ? getenv(list) : nullptr;
  }
  if (!source) source = "";
  char dirs[PATH_DO_LIST_MAX + 1];
  size_t len = strlen(source);
  if (len > PATH_DO_LIST_MAX) {
    NoxOutput.Err("path_do error: pathname longer than %d\n", PATH_DO_LIST_MAX);
    len = PATH_DO_LIST_MAX;
  }
  memcpy(dirs, source, len);
  dirs[len] = '\0';

  // Split into elements; runs of separators count as one.
  const char* elems[PATH_DO_LIST_MAX / 2 + 2];
  int count = 0;
  for (size_t i = 0; i < len;) {
    while (i < len && isSeparator(dirs[i])) dirs[i++] = '\0';
    if (i >= len) break;
    elems[count++] = dirs + i;
    while (i < len && !isSeparator(dirs[i])) ++i;
  }
  if (count == 0) elems[count++] = "";  // an empty list is one empty element

  int first = 0, last = count - 1, step = 1;
  switch (mode) {
    case 1:
      first = count - 1;
      last = 0;
      step = -1;
      break;
    case 2:
      last = 0;
      break;
    case 3:
      first = 1;
      if (count == 1 && elems[0][0] == '\0') return 0;
      break;
    default:
      break;
  }
  for (int i = first; step > 0 ? i <= last : i >= last; i += step) {
    char candidate[PATH_DO_PATH_MAX + 1];
    if (elems[i][0] == '\0')
      snprintf(candidate, sizeof candidate, "%s", file);
    else
      snprintf(candidate, sizeof candidate, "%s/%s", elems[i], file);
    int r = fn(candidate, ctx);
    if (r != 0) {
      giveFound(found, candidate);
      return r;
    }
  }
  return 0;
}

int path_do(const char* file, const char* list, int mode, int (*fn)(const char*, int), int arg,
            char** found) {
  if (!fn) return 0;
  IntFn f{fn, arg};
  return path_do_ctx(file, list, mode, callIntFn, &f, found);
}

int path_do_access(const char* path, int mode) { return access(path, mode) == 0 ? 1 : 0; }

namespace {
struct FopenCtx {
  const char* mode;
  FILE* fp;
};
int tryFopen(const char* path, void* ctx) {
  FopenCtx* c = static_cast<FopenCtx*>(ctx);
  if (c->mode[0] != 'r' || strchr(c->mode, '+') != nullptr) {
    c->fp = fopen(path, c->mode);
    return c->fp ? 1 : 0;
  }
  // A file opened for reading is taken only when it is a regular file,
  // without waiting: a FIFO or a device would block or never end.
  c->fp = qmx::support::fopenRegularFile(path, c->mode);
  return c->fp ? 1 : 0;
}
}  // namespace

FILE* wqtFopen(const char* file, const char* mode) {
  if (!file || !mode) return nullptr;
  FopenCtx ctx{mode, nullptr};
  path_do_ctx(file, "cfile_path", mode[0] == 'w' ? 2 : 0, tryFopen, &ctx, nullptr);
  return ctx.fp;
}

// --- process utilities ------------------------------------------------------

int _noxSetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int _noxSetSignal(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler ? handler : SIG_IGN;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = 0;
  return sigaction(sig, &sa, nullptr) == 0 ? 1 : 0;
}

int _noxSetDefaultSignal(int sig) { return _noxSetSignal(sig, nullptr); }

int _noxBlockSignal(int) { return 1; }
int _noxRestoreHandler(int, void (*)(int)) { return 1; }

int _noxRaisePriority() {
  struct sched_param sp;
  memset(&sp, 0, sizeof sp);
  sp.sched_priority = sched_get_priority_min(SCHED_RR);
  if (sched_setscheduler(0, SCHED_RR, &sp) == 0) return 0;
  // Refused (no privilege): raise the time-sharing priority as far as the
  // process may. Lowering the nice value also needs privilege, so this fails
  // softly too.
  errno = 0;
  int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return -1;
  if (setpriority(PRIO_PROCESS, 0, -20) == 0) return 0;
  return -1;
}

char* _noxGetUserName(char* buf, int len) {
  if (!buf || len <= 0) return nullptr;
  struct passwd pw;
  struct passwd* result = nullptr;
  char work[1024];
  if (getpwuid_r(getuid(), &pw, work, sizeof work, &result) != 0 || !result) return nullptr;
  snprintf(buf, static_cast<size_t>(len), "%s", result->pw_name);
  return buf;
}

void _noxPacketPrintRaw(const char* label, const unsigned char* data, int length) {
  NoxOutput.Err("-------------------- %s, %d bytes --------------------\n", label ? label : "",
                length);
  if (!data || length <= 0) return;
  int off = 0;
  for (; off + 20 <= length; off += 20) {
    const unsigned char* b = data + off;
    NoxOutput.Err(
        "%6d:  %2x %2x %2x %2x  %2x %2x %2x %2x  %2x %2x %2x %2x  %2x %2x %2x %2x  %2x %2x %2x "
        "%2x\n",
        off, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
        b[14], b[15], b[16], b[17], b[18], b[19]);
  }
  if (off < length) {
    char line[200];
    int n = snprintf(line, sizeof line, "%6d:  ", off);
    for (int i = 0; off + i < length; ++i) {
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%2x ", data[off + i]);
      if ((i + 1) % 4 == 0) n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " ");
    }
    snprintf(line + n, sizeof line - static_cast<size_t>(n), "\n");
    NoxOutput.Err("%s", line);
  }
}

}  // namespace nox
}  // namespace qmx
