#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "foundation/Plat/LogFile.h"
#include "ipc/wipc.h"
#include "pex/cpex/Cpex.h"

CpexApplRecord T2_pex_appl = {
    0, 0,      {}, nullptr, CPEX_ERRLOG_DEFAULT_LIMIT, 0,
    0, {},     {}, nullptr, CPEX_TRACE_DEFAULT_LIMIT,  nullptr,
    0, 0xFFFF, -1, 0,
};

pthread_mutex_t CpexMutex;
static pthread_once_t g_mutex_once = PTHREAD_ONCE_INIT;

// A device or FIFO named as the error log, by path, for the whole process.
// It is opened once and stays open, non-blocking, as the application log
// keeps one: a FIFO's reader never sees the end of the log while the log is
// on, and a reader that goes or comes later finds the log still there
// instead of refusing every open. `dropped` counts the texts it had no room
// for (a full FIFO, or one with no reader) since its count last went out:
// every mount sets the log up again, with its own connection's name, and
// none of that may lose a count. The lock also keeps the count and the write
// it goes with together when threads append at once.
//
// A FIFO that had no reader when it was named is the log as well, waiting
// for one: that is said once, in the log used before, however often the
// name is set up again (each connect attempt does), and the texts meanwhile
// are counted as for a full FIFO, so the reader that comes gets the count
// first.
struct ErrlogSpecial {
  int fd = -1;
  unsigned long dropped = 0;
  bool awaitingReader = false;  // named with no reader: opened at the next text
  bool refusalSaid = false;     // a refused write to `fd` was said on standard error
};
struct ErrlogDropped {
  std::mutex lock;
  std::map<std::string, ErrlogSpecial> byPath;
};
static ErrlogDropped& errlog__dropped() {
  static ErrlogDropped* dropped = new ErrlogDropped;  // outlives every exit-time append
  return *dropped;
}

// True when `fd` is what `path` names now (the entry itself: a link is not
// followed).
static bool errlog__same(int fd, const char* path) {
  struct stat open_st, named;
  return fd >= 0 && fstat(fd, &open_st) == 0 && lstat(path, &named) == 0 &&
         open_st.st_dev == named.st_dev && open_st.st_ino == named.st_ino;
}

// The descriptor kept for `path` while it still names the same device or
// FIFO, else -1 (one that stands for something else now is closed).
// Called with the lock held.
static int errlog__kept_locked(ErrlogSpecial& kept, const char* path) {
  if (kept.fd >= 0 && !errlog__same(kept.fd, path)) {
    close(kept.fd);
    kept.fd = -1;
    kept.refusalSaid = false;  // what comes at the name is another log
  }
  return kept.fd;
}

// Keeps `fd`, a device or FIFO just opened at `path`, as that path's log, or
// closes it when the one kept is the same.
static void errlog__keep(int fd, const char* path) {
  ErrlogDropped& all = errlog__dropped();
  std::lock_guard<std::mutex> hold(all.lock);
  ErrlogSpecial& kept = all.byPath[path];
  kept.awaitingReader = false;
  if (errlog__kept_locked(kept, path) >= 0) {
    close(fd);
    return;
  }
  kept.fd = fd;
}

// True when `path` names a FIFO (the entry itself: a link is not followed).
static bool errlog__is_fifo(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Takes the FIFO at `path`, which has no reader yet, as that path's log;
// false when it was taken so before (and that was said).
static bool errlog__await_reader(const char* path) {
  ErrlogDropped& all = errlog__dropped();
  std::lock_guard<std::mutex> hold(all.lock);
  ErrlogSpecial& kept = all.byPath[path];
  const bool told = kept.awaitingReader;
  kept.awaitingReader = true;
  return !told;
}

// True when a device or FIFO is kept open for `path`.
static bool errlog__is_kept(const char* path) {
  ErrlogDropped& all = errlog__dropped();
  std::lock_guard<std::mutex> hold(all.lock);
  auto at = all.byPath.find(path);
  return at != all.byPath.end() && errlog__kept_locked(at->second, path) >= 0;
}

static void errlog__create_mutex();
static int errlog__open_fd(const char* path, bool truncate, bool* regular);
static int errlog__probe(const char* path, bool* regular, bool* created);
static FILE* errlog__open(const char* path, bool truncate);
static size_t errlog__put_special(int fd, const char* text, size_t n, int* error);
static bool errlog__write_special(const char* text, const char* path);
static void errlog__fail(const char* text);

static void errlog__create_mutex() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&CpexMutex, &a);
  pthread_mutexattr_destroy(&a);
}

// Passes on an opened log descriptor and sets *regular to whether it is a
// regular file; closes it and gives -1 when its kind cannot be told.
static int errlog__kind(int fd, bool* regular) {
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  *regular = S_ISREG(st.st_mode);
  return fd;
}

// Log and trace files are opened by name: never through a link, created no
// wider than 0644, and never waiting for the reader of a FIFO. A device or
// FIFO stays non-blocking; *regular tells which kind came back.
static int errlog__open_fd(const char* path, bool truncate, bool* regular) {
  int fl = O_WRONLY | O_CREAT | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND);
  return errlog__kind(qmx::support::openLogFile(path, fl, 0644), regular);
}

// Opens the log named at set-up as an append would, and says whether this
// call made the file: a file that was there is the user's.
static int errlog__probe(const char* path, bool* regular, bool* created) {
  *created = false;
  const int fl = O_WRONLY | O_APPEND | O_NONBLOCK;
  int fd = qmx::support::openLogFile(path, fl | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    *created = true;
  } else if (errno == EEXIST) {
    fd = qmx::support::openLogFile(path, fl, 0);
  }
  return errlog__kind(fd, regular);
}

// The trace file: a regular file only, as a stream.
static FILE* errlog__open(const char* path, bool truncate) {
  bool regular = false;
  int fd = errlog__open_fd(path, truncate, &regular);
  if (fd < 0) return nullptr;
  if (!regular) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, truncate ? "w" : "a");
  if (f == nullptr) close(fd);
  return f;
}

// Writes a text to a device or FIFO without waiting, in pieces that end at
// a line end and are no longer than one atomic write, so a reader never sees
// part of a line unless the line alone is longer than that. Returns how many
// bytes went; *error is the errno of a write the descriptor refused (0 when
// it was only full, or its reader gone).
static size_t errlog__put_special(int fd, const char* text, size_t n, int* error) {
  size_t done = 0;
  *error = 0;
  while (done < n) {
    size_t piece = n - done;
    if (piece > PIPE_BUF) {
      piece = PIPE_BUF;
      const void* last = memrchr(text + done, '\n', PIPE_BUF);
      if (last != nullptr) piece = static_cast<const char*>(last) - (text + done) + 1;
    }
    const ssize_t w = qmx::support::writeLogNonBlocking(fd, text + done, piece, 0);
    if (w < 0) *error = errno;
    if (w > 0) done += static_cast<size_t>(w);
    if (w != static_cast<ssize_t>(piece)) break;
  }
  return done;
}

// Appends to the device or FIFO kept open for `path`; false when none is.
// It has no size and no generations, and a full one, or a FIFO with no
// reader, loses the text (counted) instead of holding the caller or
// silencing the log. The count goes in one write with the next text, so a
// FIFO with room for the count alone does not take it.
static bool errlog__write_special(const char* text, const char* path) {
  ErrlogDropped& all = errlog__dropped();
  std::lock_guard<std::mutex> hold(all.lock);
  auto at = all.byPath.find(path);
  if (at == all.byPath.end()) return false;
  ErrlogSpecial& kept = at->second;
  int fd = errlog__kept_locked(kept, path);
  if (fd < 0 && kept.awaitingReader) {
    // A FIFO named before its reader came: opened once one has come, the
    // text counted while none has. Anything else at the name now is
    // written as any log is.
    if (!errlog__is_fifo(path)) {
      kept.awaitingReader = false;
      return false;
    }
    bool regular = false;
    fd = errlog__kind(qmx::support::openLogFile(path, O_WRONLY | O_APPEND | O_NONBLOCK, 0),
                      &regular);
    if (fd >= 0 && regular) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      ++kept.dropped;
      return true;
    }
    kept.fd = fd;
    kept.awaitingReader = false;
  }
  if (fd < 0) return false;
  unsigned long& dropped = kept.dropped;
  std::string out;
  if (dropped > 0) {
    char note[CPEX_PATH_MAX + 128];
    int k =
        snprintf(note, sizeof note, "\npex_errlog(): %lu texts dropped while :%s: took no more\n\n",
                 dropped, path);
    if (k > 0) out.assign(note, static_cast<size_t>(k) < sizeof note ? k : sizeof note - 1);
  }
  out += text;
  int error = 0;
  const size_t done = errlog__put_special(fd, out.data(), out.size(), &error);
  if (error != 0 && !kept.refusalSaid) {
    // A device that refuses the write (one always full, say) would lose
    // every text with no word: said once, where a user sees it.
    kept.refusalSaid = true;
    fprintf(stderr,
            "pex_errlog(): Can't write :%s: (%s: the texts it does not take are dropped and "
            "counted)\n",
            path, strerror(error));
    fflush(stderr);
  }
  if (done == 0 && !out.empty()) {
    ++dropped;
  } else if (done < out.size()) {
    dropped = 1;  // the count went, the rest of the text was lost
  } else {
    dropped = 0;
  }
  return true;
}

void cpex_errlog_path(char* out, int size) {
  if (T2_pex_appl.errlog_path[0] != '\0') {
    snprintf(out, size, "%s", T2_pex_appl.errlog_path);
  } else {
    snprintf(out, size, "PEX_elog%d", static_cast<int>(getpid()));
  }
}

int Cwrite_errlog(const char* text) {
  if (T2_pex_appl.flags & CPEX_FLAG_LOG_DISABLED) return 0;
  if (text == nullptr) text = "";
  char path[CPEX_PATH_MAX + 8];
  cpex_errlog_path(path, sizeof path);
  if (errlog__write_special(text, path)) return 0;
  bool regular = false;
  int fd = errlog__open_fd(path, false, &regular);
  if (fd < 0) {
    T2_pex_appl.flags |= CPEX_FLAG_LOG_DISABLED;
    return 0;
  }
  if (!regular) {  // a device or FIFO now stands at the name: kept from now on
    errlog__keep(fd, path);
    errlog__write_special(text, path);
    return 0;
  }
  FILE* f = fdopen(fd, "a");
  if (f == nullptr) {
    close(fd);
    T2_pex_appl.flags |= CPEX_FLAG_LOG_DISABLED;
    return 0;
  }
  struct stat st;
  T2_pex_appl.errlog_size = fstat(fileno(f), &st) == 0 ? static_cast<int32_t>(st.st_size) : 0;
  size_t n = strlen(text);
  if ((n > 0 && fwrite(text, 1, n, f) != n) || fflush(f) != 0) {
    fclose(f);
    T2_pex_appl.flags |= CPEX_FLAG_LOG_DISABLED;
    return 0;
  }
  T2_pex_appl.errlog_size += static_cast<int32_t>(n);
  if (T2_pex_appl.errlog_size + CPEX_ERRLOG_ROLL_MARGIN >= T2_pex_appl.errlog_limit) {
    fclose(f);
    char old[sizeof path + 8];
    snprintf(old, sizeof old, "%s.old", path);
    qmx::support::rollLogFile(path, old);  // a regular file only
    T2_pex_appl.errlog_size = 0;
    f = errlog__open(path, true);
    if (f == nullptr) return 0;
  }
  return fclose(f);
}

// Writes a set-up failure to the current log and records BAD_LOG_FILE.
static void errlog__fail(const char* text) {
  snprintf(T2_pex_appl.error_text, sizeof T2_pex_appl.error_text, "%s", text);
  Cwrite_errlog(text);
  pex_errno = 40;
  T2_pex_appl.last_error = 40;
}

int Cpex_errlog(int flags, const char* name, int32_t size) {
  pthread_once(&g_mutex_once, errlog__create_mutex);
  pthread_mutex_lock(&CpexMutex);
  if (flags >= 16 || flags < 0) {
    proc_err(42, -1, "pex_errlog", nullptr, nullptr);
    pthread_mutex_unlock(&CpexMutex);
    return -1;
  }
  char text[CPEX_PATH_MAX + 200];
  if (flags & CPEX_ERRLOG_NAME) {
    char path[CPEX_PATH_MAX + 64];
    struct stat st;
    if (name == nullptr) name = "";
    if (name[0] != '\0' && stat(name, &st) == 0 && S_ISDIR(st.st_mode)) {
      int n = snprintf(path, sizeof path, "%s/PEX_elog%d", name, static_cast<int>(getpid()));
      if (n > CPEX_PATH_MAX) {
        snprintf(text, sizeof text,
                 "\npex_errlog(): Total path length (including default file name) is <%d> bytes. "
                 "The path length can not exceed %d bytes.\n\n",
                 n, CPEX_PATH_MAX);
        errlog__fail(text);
        pthread_mutex_unlock(&CpexMutex);
        return -1;
      }
    } else {
      size_t n = strlen(name);
      if (n < 1 || n > CPEX_PATH_MAX) {
        snprintf(
            text, sizeof text,
            "\npex_errlog(): The file name length is <%d> bytes. It can not exceed %d bytes.\n\n",
            static_cast<int>(n), CPEX_PATH_MAX);
        errlog__fail(text);
        pthread_mutex_unlock(&CpexMutex);
        return -1;
      }
      snprintf(path, sizeof path, "%s", name);
    }
    bool regular = false;
    bool created = false;
    // A device or FIFO already kept open for the name is the log as it
    // stands: a FIFO whose reader is away meanwhile is not refused.
    const bool kept = errlog__is_kept(path);
    int probe = kept ? -1 : errlog__probe(path, &regular, &created);
    const bool noReader = probe < 0 && !kept && errno == ENXIO && errlog__is_fifo(path);
    if (noReader) {
      // A FIFO with no reader yet is the log still, waiting for one.
      if (errlog__await_reader(path)) {
        snprintf(text, sizeof text,
                 "\npex_errlog(): Can't open :%s: (a FIFO with no reader: its texts are counted "
                 "until one comes)\n\n",
                 path);
        Cwrite_errlog(text);
      }
    } else if (probe < 0 && !kept) {
      snprintf(text, sizeof text, "\npex_errlog(): Can't open :%s:\n\n", path);
      errlog__fail(text);
      pthread_mutex_unlock(&CpexMutex);
      return -1;
    }
    // Only the empty file the probe itself made goes again, and only while
    // the name still stands for it. Anything that was there (a user's file,
    // empty or not, a device, a FIFO, a socket) stays as it is.
    struct stat at;
    bool remove = probe >= 0 && created && regular && fstat(probe, &st) == 0 && st.st_size == 0 &&
                  lstat(path, &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino;
    if (probe >= 0 && !regular) {
      errlog__keep(probe, path);  // a device or FIFO stays open as the log
    } else if (probe >= 0) {
      close(probe);
    }
    if (remove) unlink(path);
    if (T2_pex_appl.errlog_file != nullptr) {
      fclose(T2_pex_appl.errlog_file);
      T2_pex_appl.errlog_file = nullptr;
    }
    // Both branches above keep the path within CPEX_PATH_MAX characters.
    memcpy(T2_pex_appl.errlog_path, path, strlen(path) + 1);
    T2_pex_appl.errlog_size = 0;
    T2_pex_appl.flags &= ~static_cast<uint32_t>(CPEX_FLAG_LOG_DISABLED);
  }
  if (flags & CPEX_ERRLOG_SIZE) {
    if (size < CPEX_ERRLOG_MIN_LIMIT) {
      T2_pex_appl.errlog_limit = CPEX_ERRLOG_MIN_LIMIT;
      Cwrite_errlog(
          "\npex_errlog(): WARNING parameter lErrLogSize is < PEX_MIN_LOG_FILE_SIZE. Will be set "
          "to "
          "default: PEX_MIN_LOG_FILE_SIZE.\n\n");
    } else {
      T2_pex_appl.errlog_limit = size;
    }
  }
  T2_pex_appl.flags &= ~static_cast<uint32_t>(CPEX_FLAG_LOG_SWITCH1 | CPEX_FLAG_LOG_SWITCH2);
  if (flags & CPEX_ERRLOG_SWITCH1) T2_pex_appl.flags |= CPEX_FLAG_LOG_SWITCH1;
  if (flags & CPEX_ERRLOG_SWITCH2) T2_pex_appl.flags |= CPEX_FLAG_LOG_SWITCH2;
  pthread_mutex_unlock(&CpexMutex);
  return 0;
}

int Cpex_error(int channel, int32_t* last_error, const char** text) {
  if (channel == -1) {
    if (last_error != nullptr) *last_error = T2_pex_appl.last_error;
    if (text != nullptr) *text = T2_pex_appl.error_text;
  }
  return 0;
}

int Cpex_init(int version, int buffer_count) {
  pthread_once(&g_mutex_once, errlog__create_mutex);
  pthread_mutex_lock(&CpexMutex);
  int rc = 0;
  if (version != CPEX_INTERFACE_VERSION) {
    proc_err(115, -1, "pex_init", nullptr, nullptr);
    rc = -1;
  } else if (T2_pex_appl.flags & CPEX_FLAG_INITIALISED) {
    proc_err(87, -1, "pex_init", nullptr, nullptr);
    rc = -1;
  } else {
    wipcError err;
    Cwipc_error_init(&err);
    if (wipc47Initialize(buffer_count, buffer_count, &err) < 0) {
      process_ipc_error(-1, 0, &err);
      rc = -1;
    } else {
      T2_pex_appl.interface_version = CPEX_INTERFACE_VERSION;
      T2_pex_appl.flags |= CPEX_FLAG_INITIALISED;
    }
  }
  pthread_mutex_unlock(&CpexMutex);
  return rc;
}

int Cpex_trace(int channel, int32_t size_limit, int mode) {
  if (mode > 15 || mode < 0) {
    proc_err(42, channel, "pex_trace", nullptr, nullptr);
    return -1;
  }
  if (mode & 0x03) {
    if (T2_pex_appl.trace_name[0] == '\0')
      snprintf(T2_pex_appl.trace_name, sizeof T2_pex_appl.trace_name, "IPCTRACE%d",
               static_cast<int>(getpid()));
    if (T2_pex_appl.trace_file == nullptr) {
      T2_pex_appl.trace_file = errlog__open(T2_pex_appl.trace_name, false);
      if (T2_pex_appl.trace_file == nullptr) {
        proc_err(124, channel, "pex_trace", nullptr, nullptr);
        return -1;
      }
    }
    if (size_limit <= 0) {
      T2_pex_appl.trace_limit = CPEX_TRACE_DEFAULT_LIMIT;
    } else if (size_limit > T2_pex_appl.trace_limit) {
      T2_pex_appl.trace_limit = size_limit;
    }
    return 0;
  }
  if (T2_pex_appl.trace_file != nullptr) {
    int r = fclose(T2_pex_appl.trace_file);
    T2_pex_appl.trace_file = nullptr;
    if (r != 0) {
      proc_err(125, channel, "pex_trace", nullptr, nullptr);
      return -1;
    }
  }
  return 0;
}

void cpex_trace_roll() {
  FILE* f = T2_pex_appl.trace_file;
  if (f == nullptr) return;
  long at = ftell(f);
  if (at < 0 || at < T2_pex_appl.trace_limit) return;
  fclose(f);
  char old[sizeof T2_pex_appl.trace_name + 8];
  snprintf(old, sizeof old, "%s.old", T2_pex_appl.trace_name);
  qmx::support::rollLogFile(T2_pex_appl.trace_name, old);  // a regular file only
  T2_pex_appl.trace_file = errlog__open(T2_pex_appl.trace_name, true);
}
