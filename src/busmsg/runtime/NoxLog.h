// NoxLog: the bus runtime's line logger. Prefixes each line with a leader
// (identifier, time stamp, level word), indents continuation lines under the
// leader, writes to standard error, standard output or a log file (with a
// size limit and rotation through numbered files), echoes, hands lines to a
// callback or a capture message, and keeps named trace roles.
//
// A NoxLog has no lock of its own: share one between threads only through
// NoxOutput (which serialises) or serialise the callers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class NoxMsg;
class NoxCfile;
class NoxCfileToken;

enum NoxLog_type { NoxLog_Plain = 0, NoxLog_Warning = 1, NoxLog_Error = 2, NoxLog_Fatal = 3 };

// Identification record of a library of the product family (the fields the
// runtime reads).
struct NoxVid {
  const char* shortName;
  const char* longName;  // product title
  const char* system;    // build platform
  const char* fullId;    // full identification text
  const char* version;
  const char* date;
  const char* whatString;           // "@(#)<short name> <version> <date>"
  const NoxVid* const* components;  // null-terminated, may be null
};

extern const NoxVid NOX_API_vid;

using NoxLogPrintCb = void (*)(NoxLog_type, int, char*, void*);
// Appends a STRING field named `name` with value `text` to `msg`. Installed by
// the message library so the logger can capture lines without depending on it.
using NoxLogCaptureFn = void (*)(NoxMsg* msg, const char* name, const char* text);

class NoxLog {
 public:
  static constexpr int kDefaultOutputLimit = 5120000;
  static constexpr size_t kLeaderSize = 300;
  static constexpr size_t kTraceListSize = 2000;

  NoxLog();
  ~NoxLog();
  NoxLog(const NoxLog&) = delete;
  NoxLog& operator=(const NoxLog&) = delete;

  // The writing primitive: line type, caller code (for the callback), echo to
  // standard output, echo to standard error, format and its arguments.
  NoxErr DoPrint(int type, int code, int echoOut, int echoErr, const char* format, va_list ap);

  NoxErr Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  NoxErr Print(int type, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
  NoxErr PrintOut(const char* format, ...) __attribute__((format(printf, 2, 3)));
  NoxErr PrintOut(int type, int code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  NoxErr PrintErr(const char* format, ...) __attribute__((format(printf, 2, 3)));
  NoxErr PrintErr(int type, int code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Hex dump: 32 bytes a line in groups of four, no leader or time stamp.
  NoxErr PrintBuffer(const unsigned char* data, int count);

  void SetPrintCb(NoxLogPrintCb cb, void* arg);
  static void SetCaptureAppender(NoxLogCaptureFn fn);
  static NoxLogCaptureFn GetCaptureAppender();

  NoxErr DoBanner(int echoOut, int echoErr, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  NoxErr Banner(const char* text);
  NoxErr BannerOut(const char* text);
  NoxErr BannerErr(const char* text);

  NoxErr DoExit(int echoOut, int echoErr, int exitCode, const char* idText);
  NoxErr Exit(int exitCode, const char* idText);
  NoxErr ExitOut(int exitCode, const char* idText);
  NoxErr ExitErr(int exitCode, const char* idText);

  // Trace roles: lists of names separated by runs of colons and blanks.
  NoxErr DoTrace(const char* roles, int code, const char* format, va_list ap);
  NoxErr Trace(const char* roles, const char* format, ...) __attribute__((format(printf, 3, 4)));
  NoxErr Trace(int code, const char* roles, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  NoxErr TraceEnable(const char* roles);
  NoxErr TraceDisable(const char* roles);
  int TraceIsEnabled(const char* roles);
  // The enabled roles, "VERBOSE:" first when set, joined by ':'. Null without
  // a role table. With a null buffer the result is malloc'd (caller frees);
  // otherwise at most `size` bytes are stored in `buf`.
  char* GetEnabledTraces(char* buf, size_t size = kTraceListSize);

  int SetUseLeader(int on);
  int SetTimeStamp(int on);
  int SetFlush(int on);
  int SetCheckTraces(int on);
  NoxMsg* SetNoxMsg(NoxMsg* msg);
  NoxErr SetId(const char* id);
  NoxErr SetTimeStampFormat(const char* format);

  // Log files and options.
  NoxErr SetLogFname(const char* name);
  NoxErr SetBackupFname(const char* name);
  NoxErr SetFileSwapping(int count);
  void BuildSwaps(int count);
  NoxErr SwapFiles();
  int SetOutputLimit(int kilobytes);
  NoxErr ReadCmdLine(int argc, char** argv);
  // From a configuration file (cfile/NoxLogCfile.cpp, linked with cfile).
  NoxErr ReadCfile(NoxCfile* cfile, const char* tokenName);
  NoxErr ReadCfileToken(NoxCfileToken* token);

  // Read-only views for callers and tests.
  FILE* stream() const { return out_; }
  const char* logFname() const { return logFname_; }
  const char* backupFname() const { return backupFname_; }
  int outputLimit() const { return outputLimit_; }
  int bytesWritten() const { return bytesWritten_; }
  int fileSwapping() const { return numSwaps_; }
  int checkTraces() const { return checkTraces_; }
  int timeStamp() const { return timeStamp_; }
  const char* timeStampFormat() const { return tsFormat_; }
  NoxErr error() const { return error_; }

 private:
  struct RoleNode {
    char* name;
    RoleNode* next;
  };
  using RoleStep = int (NoxLog::*)(const char* name, unsigned char first, RoleNode* node);

  int ProcessRoles(const char* roles, RoleStep step);
  int TraceEnableOne(const char* name, unsigned char first, RoleNode* node);
  int TraceDisableOne(const char* name, unsigned char first, RoleNode* node);
  int TraceIsEnabledOne(const char* name, unsigned char first, RoleNode* node);
  NoxErr printPlain(int echoOut, int echoErr, const char* text);
  NoxErr callPrint(int type, int code, int echoOut, int echoErr, const char* format, ...);
  void reportWriteFailure(int err);
  void freeSwaps();
  void clampSwapDepth();
  bool streamIsStd() const { return out_ == stdin || out_ == stdout || out_ == stderr; }

  int useLeader_ = 1;
  char* id_ = nullptr;
  FILE* out_ = stderr;
  char* logFname_ = nullptr;
  char* backupFname_ = nullptr;
  int outputLimit_ = kDefaultOutputLimit;
  int bytesWritten_ = 0;
  int numSwaps_ = 0;
  int swapDepth_ = 0;
  char** swapNames_ = nullptr;
  int flush_ = 1;
  int timeStamp_ = 0;
  char* tsFormat_ = nullptr;
  NoxLogPrintCb printCb_ = nullptr;
  void* printCbArg_ = nullptr;
  const char* apiId_ = nullptr;
  NoxMsg* captureMsg_ = nullptr;
  int allRoles_ = 0;
  int checkTraces_ = 0;
  RoleNode** roles_ = nullptr;
  NoxErr error_{NOX_ERR_CLASS_LOG, 0};

  friend int ProcessCmdLineOpt(NoxLog* log, char* option);
  friend int ProcessCfileOptions(NoxLog* log, NoxCfileToken* token);
};

// Applies one NAME=VALUE log option; returns a NoxLog_error code.
int ProcessCmdLineOpt(NoxLog* log, char* option);
// Applies the log options held by the children of `token`; returns a
// NoxLog_error code (cfile/NoxLogCfile.cpp).
int ProcessCfileOptions(NoxLog* log, NoxCfileToken* token);

// Splits an identification text into its version word and the rest. A text
// starting with "@" is taken from after its first space. Outputs are cut to
// their sizes.
void GetVersionInfo(const char* text, char* version, size_t versionSize, char* rest,
                    size_t restSize);

// Version banner of a record (which becomes the current record).
char* NoxBannerToString(const NoxVid* vid, char* buf, size_t size);
void NoxBanner(const NoxVid* vid);
const NoxVid* NoxBannerSetVID(const NoxVid* vid);
const NoxVid* NoxBannerGetVID();

}  // namespace nox
}  // namespace qmx
