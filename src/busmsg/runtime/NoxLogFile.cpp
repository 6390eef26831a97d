// NoxLog: log files, backup, size limit with rotation, and the log options
// read from the command line ("-T NAME=VALUE,..."). The options read from a
// configuration token are in cfile/NoxLogCfile.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/LogFile.h"

namespace qmx {
namespace nox {

void NoxLog::freeSwaps() {
  if (swapNames_) {
    for (int i = 0; i < numSwaps_; ++i) free(swapNames_[i]);
    delete[] swapNames_;
    swapNames_ = nullptr;
  }
}

void NoxLog::BuildSwaps(int count) {
  freeSwaps();
  numSwaps_ = count;
  clampSwapDepth();
  if (!logFname_ || count <= 0) return;
  swapNames_ = new char*[static_cast<size_t>(count)];
  for (int i = 0; i < count; ++i) {
    size_t size = strlen(logFname_) + 16;
    swapNames_[i] = static_cast<char*>(malloc(size));
    if (swapNames_[i]) snprintf(swapNames_[i], size, "%s.%d", logFname_, i + 1);
  }
}

// Rotation moves at most numSwaps_ - 1 numbered files up by one, so the depth
// never names a file past the array of rotation names, also after the number
// of files was lowered.
void NoxLog::clampSwapDepth() {
  int most = numSwaps_ > 0 ? numSwaps_ - 1 : 0;
  if (swapDepth_ > most) swapDepth_ = most;
  if (swapDepth_ < 0) swapDepth_ = 0;
}

// Opens a log file by name without following a link planted there and
// without waiting for the reader of a FIFO; a new file is created no wider
// than 0644. Only a regular file is emptied: a device, FIFO or socket named
// as the log is written as it is, and no backup or rotation ever moves,
// removes or replaces one (see foundation/Plat/LogFile.h).
static int openLogFile(const char* name, int flags) {
  return support::openLogFile(name, O_WRONLY | O_CREAT | flags, 0644);
}

// Whether the open log is a device, FIFO or socket: it has no generations.
static bool streamIsSpecial(FILE* out) {
  struct stat info;
  return out != nullptr && fstat(fileno(out), &info) == 0 && !S_ISREG(info.st_mode);
}

NoxErr NoxLog::SetLogFname(const char* name) {
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  if (logFname_ && name && strcmp(logFname_, name) == 0) return error_;

  if (out_ && !streamIsStd()) {
    fflush(out_);
    fclose(out_);
    if (bytesWritten_ == 0 && logFname_) support::removeLogFile(logFname_);
    out_ = stderr;
    bytesWritten_ = 0;
  }
  free(logFname_);
  logFname_ = nullptr;
  if (!name || !*name) return error_;

  FILE* fp;
  if (strcmp(name, "stdout") == 0) {
    fp = stdout;
  } else if (strcmp(name, "stderr") == 0) {
    fp = stderr;
  } else {
    if (backupFname_ && !support::isSpecialLogPath(name)) {
      if (!support::rollLogFile(name, backupFname_) && errno != ENOENT)
        NoxOutput.Err("\nUnable to create backup '%s' for logging (errno = %d)\n", backupFname_,
                      errno);
    }
    int fd = openLogFile(name, O_TRUNC);
    fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fp) {
      if (fd >= 0) {
        int err = errno;
        close(fd);
        errno = err;
      }
      NoxOutput.Err("\nUnable to open file '%s' for logging (errno = %d)\n", name, errno);
      error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OpenFailed);
      return error_;
    }
  }
  out_ = fp;
  logFname_ = strdup(name);
  if (numSwaps_ > 0) BuildSwaps(numSwaps_);
  return error_;
}

NoxErr NoxLog::SetBackupFname(const char* name) {
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  if (backupFname_ && name && strcmp(backupFname_, name) == 0) return error_;
  free(backupFname_);
  backupFname_ = (name && *name) ? strdup(name) : nullptr;
  return error_;
}

NoxErr NoxLog::SetFileSwapping(int count) {
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  if (count < 1) {
    freeSwaps();
    numSwaps_ = 0;
    swapDepth_ = 0;
  } else if (logFname_) {
    BuildSwaps(count);
  } else {
    numSwaps_ = count;
    clampSwapDepth();
  }
  return error_;
}

int NoxLog::SetOutputLimit(int kilobytes) {
  int prev = outputLimit_ == -1 ? -1 : outputLimit_ / 1024;
  if (kilobytes == -1)
    outputLimit_ = -1;
  else if (kilobytes > INT_MAX / 1024)
    outputLimit_ = INT_MAX;
  else if (kilobytes < 0)
    outputLimit_ = 0;
  else
    outputLimit_ = kilobytes * 1024;
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return prev;
}

NoxErr NoxLog::SwapFiles() {
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  if (!out_ || streamIsStd() || !logFname_ || !swapNames_ || streamIsSpecial(out_)) {
    bytesWritten_ = 0;
    return error_;
  }
  clampSwapDepth();
  for (int i = swapDepth_; i >= 1; --i) {
    if (!support::rollLogFile(swapNames_[i - 1], swapNames_[i]))
      NoxOutput.Err("\nUnable to swap '%s' to '%s' (errno = %d)\n", swapNames_[i - 1],
                    swapNames_[i], errno);
  }
  if (fflush(out_) != 0) NoxOutput.Err("\nUnable to fflush '%s' (errno = %d)\n", logFname_, errno);
  if (!support::rollLogFile(logFname_, swapNames_[0]))
    NoxOutput.Err("\nUnable to swap '%s' to '%s' (errno = %d)\n", logFname_, swapNames_[0], errno);

  // The new file is opened first and then put onto the log's live descriptor
  // in one step, so the log keeps its descriptor number and that number is
  // never free for another thread to be handed in between.
  int newFd = openLogFile(logFname_, O_APPEND);
  if (newFd >= 0) {
    int fd = fileno(out_);
    if (dup2(newFd, fd) >= 0) {
      close(newFd);
    } else {
      // Keep the new file through a stream of its own instead.
      FILE* fp = fdopen(newFd, "a");
      if (!fp) {
        close(newFd);
        newFd = -1;
      } else {
        fclose(out_);
        out_ = fp;
      }
    }
  }
  if (newFd < 0) {
    int err = errno;
    fclose(out_);
    NoxOutput.Err("\nUnable to fdopen '%s' (errno = %d)\n", logFname_, err);
    out_ = stderr;  // never left pointing at a closed stream
    error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_ReopenFailed);
    return error_;
  }
  if (swapDepth_ < numSwaps_ - 1) ++swapDepth_;
  bytesWritten_ = 0;
  return error_;
}

int ProcessCmdLineOpt(NoxLog* log, char* option) {
  if (!log || !option) return NoxLog_BadArgument;
  char* eq = strchr(option, '=');
  if (!eq) {
    NoxOutput.Err("\nLog file options must be in format NAME=VALUE\n");
    return NoxLog_BadArgument;
  }
  *eq = '\0';
  const char* name = option;
  const char* value = eq + 1;
  bool on = value[0] == 't' || value[0] == 'T';
  int result = NoxLog_OK;
  if (strcmp(name, "LOG") == 0) {
    result = log->SetLogFname(value).errCode;
  } else if (strcmp(name, "BACKUP") == 0) {
    log->SetBackupFname(value);
  } else if (strcmp(name, "TRACES") == 0) {
    log->TraceEnable(value);
    log->SetCheckTraces(1);
  } else if (strcmp(name, "CHECK_TRACES") == 0) {
    log->SetCheckTraces(on);
  } else if (strcmp(name, "FILE_SWAPPING") == 0) {
    log->SetFileSwapping(atoi(value));
  } else if (strcmp(name, "OUTPUT_LIMIT") == 0) {
    log->SetOutputLimit(atoi(value));
  } else if (strcmp(name, "TIME_STAMPS") == 0 || strcmp(name, "ERROR_TIME_STAMPS") == 0) {
    log->SetTimeStamp(on);
  } else if (strcmp(name, "TIME_STAMPS_FORMAT") == 0) {
    log->SetTimeStampFormat(value);
  } else {
    NoxOutput.Err("\nLog file option '%s' not valid command line parameter\n", name);
    result = NoxLog_BadArgument;
  }
  *eq = '=';
  return result;
}

NoxErr NoxLog::ReadCmdLine(int argc, char** argv) {
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  int at = -1;
  for (int i = 1; argv && i < argc; ++i)
    if (argv[i] && strcmp(argv[i], "-T") == 0) {
      at = i;
      break;
    }
  if (at < 0) return error_;
  if (at == argc - 1 || !argv[at + 1]) {
    NoxOutput.Err("\nMissing logging options after -T command line parameter\n");
    error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_BadArgument);
    return error_;
  }
  char* copy = strdup(argv[at + 1]);
  if (!copy) {
    error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_BadArgument);
    return error_;
  }
  // Options apply from the last to the first; the first failure stops.
  int result = NoxLog_OK;
  char* comma;
  while ((comma = strrchr(copy, ',')) != nullptr) {
    result = ProcessCmdLineOpt(this, comma + 1);
    *comma = '\0';
    if (result != NoxLog_OK) break;
  }
  if (result == NoxLog_OK) result = ProcessCmdLineOpt(this, copy);
  free(copy);
  error_ = NoxErr(NOX_ERR_CLASS_LOG, result);
  return error_;
}

}  // namespace nox
}  // namespace qmx
