// The process-wide output sink of the bus runtime. Every component writes its
// notices (Out) and error messages (Err) through NoxOutput; they go to the
// attached line log when there is one, else to the installed sink when there
// is one (a host process's own log), else to the standard streams. Each
// message is written under NoxOutputLock.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace qmx {
namespace nox {

class NoxLog;

class NoxPrint {
 public:
  NoxPrint() = default;

  void Err(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Out(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void VErr(const char* format, va_list ap);
  void VOut(const char* format, va_list ap);

  // Attached log; others attach by setting it and detach by clearing it.
  NoxLog* log = nullptr;
  // Streams used without a log; null means standard error / standard output.
  // Other threads may be writing: redirect them with SetErrFile/SetOutFile.
  FILE* errFile = stderr;
  FILE* outFile = stdout;
  // Redirect a stream under the output lock; return the one it replaces.
  FILE* SetErrFile(FILE* file);
  FILE* SetOutFile(FILE* file);

  // Takes each message, formatted whole, while no log is attached: `isErr`
  // says which stream it was for. Called under the output lock.
  using Sink = void (*)(bool isErr, const char* text, void* arg);
  // Installs (or with null removes) the sink under the output lock; once it
  // returns, the previous sink is not called any more.
  void SetSink(Sink sink, void* arg);
  // The sink installed is `sink` with `arg`.
  bool HasSink(Sink sink, const void* arg);

 private:
  void emit(bool isErr, const char* format, va_list ap);

  Sink sink_ = nullptr;
  void* sinkArg_ = nullptr;
};

extern NoxPrint NoxOutput;

}  // namespace nox
}  // namespace qmx
