#include "busmsg/runtime/NoxPrint.h"

#include <new>
#include <vector>

#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/runtime/NoxLog.h"

namespace qmx {
namespace nox {

NoxPrint NoxOutput;

namespace {
// Depth of NoxPrint calls on this thread. A message that arrives while the
// thread is already inside the sink (an attached log reporting its own write
// failure) is written straight to the error stream: the output lock is not
// recursive, and going through the failing log again would not help.
thread_local int t_sinkDepth = 0;
}  // namespace

void NoxPrint::Err(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(true, format, ap);
  va_end(ap);
}

void NoxPrint::Out(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(false, format, ap);
  va_end(ap);
}

FILE* NoxPrint::SetErrFile(FILE* file) {
  NoxOutputLock();
  FILE* previous = errFile;
  errFile = file;
  NoxOutputUnlock();
  return previous;
}

FILE* NoxPrint::SetOutFile(FILE* file) {
  NoxOutputLock();
  FILE* previous = outFile;
  outFile = file;
  NoxOutputUnlock();
  return previous;
}

void NoxPrint::SetSink(Sink sink, void* arg) {
  NoxOutputLock();
  sink_ = sink;
  sinkArg_ = sink ? arg : nullptr;
  NoxOutputUnlock();
}

bool NoxPrint::HasSink(Sink sink, const void* arg) {
  NoxOutputLock();
  const bool has = sink_ == sink && sinkArg_ == arg;
  NoxOutputUnlock();
  return has;
}

void NoxPrint::VErr(const char* format, va_list ap) { emit(true, format, ap); }
void NoxPrint::VOut(const char* format, va_list ap) { emit(false, format, ap); }

void NoxPrint::emit(bool isErr, const char* format, va_list ap) {
  if (!format) return;
  if (t_sinkDepth > 0) {
    FILE* fp = errFile ? errFile : stderr;
    vfprintf(fp, format, ap);
    fflush(fp);
    return;
  }
  NoxOutputLock();
  ++t_sinkDepth;
  if (log) {
    va_list copy;
    va_copy(copy, ap);
    log->DoPrint(isErr ? NoxLog_Error : NoxLog_Plain, 0, 0, 0, format, copy);
    va_end(copy);
  } else if (sink_) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
      sink_(isErr, small, sinkArg_);
    } else if (n >= 0) {
      try {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), format, ap);
        sink_(isErr, big.data(), sinkArg_);
      } catch (const std::bad_alloc&) {
        // Without room for the whole message, its first part.
        sink_(isErr, small, sinkArg_);
      }
    }
  } else if (isErr) {
    if (!errFile) errFile = stderr;
    vfprintf(errFile, format, ap);
  } else {
    if (!outFile) outFile = stdout;
    vfprintf(outFile, format, ap);
  }
  --t_sinkDepth;
  NoxOutputUnlock();
}

}  // namespace nox
}  // namespace qmx
