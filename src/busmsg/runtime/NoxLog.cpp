/*
 * Turns printf-style calls into log lines and delivers them to a stream, optional echoes and
 * either a capture message or a callback. The print, banner, exit and trace methods all end in
 * DoPrint, which checks the output limit, builds the leader, indents the text, writes it and then
 * hands on a plain copy. Trace calls first pass a switch and a look-up in a table of role names.
 * Settings live in the NoxLog object, while the capture function and the current version record
 * are shared by the whole process. Version texts are split and formatted here too, for the exit
 * lines and the banner.
 */
#include "busmsg/runtime/NoxLog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/Clock.h"

namespace qmx {
namespace nox {

// The header's extern declaration gives this const external linkage. DoExit splits whatString at
// its blanks, so the text must keep its "@(#)name version date" shape. The null last field means
// the banner lists no components.
const NoxVid NOX_API_vid = {
    "NOXAPI",
    "NOX API Bus Message Runtime",
    "Linux x86_64",
    "NOXAPI 4.2 2024/01/01 Linux x86_64",
    "4.2",
    "2024/01/01",
    "@(#)NOXAPI 4.2 2024/01/01",
    nullptr,
};

namespace {

// One function for all NoxLog objects in the process; atomic because it can be installed while
// another thread is printing.
std::atomic<NoxLogCaptureFn> g_captureAppender{nullptr};

constexpr const char* kStars = "\n***********************************************************\n";
constexpr size_t kStackText = 1000;

char* dupText(const char* s) { return s ? strdup(s) : nullptr; }

// Appends printf output to a fixed area without passing its end.
void appendTo(char* area, size_t size, size_t* len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void appendTo(char* area, size_t size, size_t* len, const char* format, ...) {
  // At least one byte besides the terminator must be free, otherwise the area stays as it is.
  if (*len + 1 >= size) return;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(area + *len, size - *len, format, ap);
  va_end(ap);
  if (n < 0) return;
  *len += static_cast<size_t>(n);
  // vsnprintf returns the length it wanted, not what it stored. With size 10, *len 6 and a
  // six-character text the sum is 12; the area then holds 9 characters and a terminator, so *len
  // becomes 9 and the next call returns at once.
  if (*len >= size) *len = size - 1;
}

bool isRoleSeparator(char c) { return c == ':' || c == ' '; }

}  // namespace

// The time format is a heap copy even for the default, because SetTimeStampFormat and the
// destructor free it.
NoxLog::NoxLog() : tsFormat_(strdup("%m/%d/%y %H:%M:%S")), apiId_(NOX_API_vid.fullId) {}

NoxLog::~NoxLog() {
  free(id_);
  if (out_) {
    fflush(out_);
    // The standard streams belong to the process, so they are flushed but stay open.
    if (!streamIsStd()) fclose(out_);
  }
  free(logFname_);
  free(backupFname_);
  freeSwaps();
  free(tsFormat_);
  if (roles_) {
    for (int i = 0; i < 256; ++i) {
      for (RoleNode* n = roles_[i]; n;) {
        RoleNode* next = n->next;
        free(n->name);
        delete n;
        n = next;
      }
    }
    delete[] roles_;
  }
}

// Affects every log at once; null switches delivery to capture messages off.
void NoxLog::SetCaptureAppender(NoxLogCaptureFn fn) { g_captureAppender.store(fn); }
NoxLogCaptureFn NoxLog::GetCaptureAppender() { return g_captureAppender.load(); }

// The caller passes the errno value it saved, since later library calls may have changed errno by
// now.
void NoxLog::reportWriteFailure(int err) {
  NoxOutput.Err("\nWrite to log '%s' failed (errno = %d)\n", logFname_ ? logFname_ : "<null>", err);
}

namespace {

// What goes before a line: the format's leading newlines (moved to the
// front; `format` is advanced past them), then, when `withWords` and text
// follows, the identification, the time stamp and the type's word.
// Returns the leader's length.
size_t buildLeader(char* leader, size_t size, const char*& format, bool withWords, const char* id,
                   const char* stampFormat, int type) {
  size_t ll = 0;
  // With id "app", the format "\nabc" gives the leader "\napp: " and leaves "abc" as the text, so
  // the blank line comes before the identifier. Newlines that no longer fit are dropped, but
  // format still moves past them.
  while (*format == '\n') {
    if (ll + 1 < size) leader[ll++] = '\n';
    ++format;
  }
  leader[ll] = '\0';
  // A format made of newlines alone gets no identifier or stamp, which keeps blank lines blank.
  // Without words the stamp and the level word are left out as well.
  if (!withWords || !*format) return ll;
  if (id) appendTo(leader, size, &ll, "%s: ", id);
  if (stampFormat && *stampFormat) {
    time_t now = static_cast<time_t>(qmx::support::realtimeNs() / 1000000000);
    struct tm tmv;
    char stamp[NoxLog::kLeaderSize];
    // strftime returns 0 when the result does not fit, and the buffer is then undefined, so the
    // stamp is skipped.
    if (localtime_r(&now, &tmv) && strftime(stamp, sizeof stamp, stampFormat, &tmv) > 0)
      appendTo(leader, size, &ll, "%s: ", stamp);
  }
  switch (type) {
    case NoxLog_Warning:
      appendTo(leader, size, &ll, "WARNING: ");
      break;
    case NoxLog_Error:
      appendTo(leader, size, &ll, "ERROR: ");
      break;
    case NoxLog_Fatal:
      appendTo(leader, size, &ll, "FATAL: ");
      break;
    default:
      break;
  }
  return ll;
}

// Continuation lines: after each of the first n newlines (n = newlines after
// the first one) the leader's width in spaces, unless another newline
// follows. The indented format is made in `stack` or, when longer, on the
// heap (*heap, the caller frees it); the format itself when nothing is to
// be indented or memory runs out.
const char* indentContinuations(const char* format, size_t leaderLength, char* stack,
                                size_t stackSize, char** heap) {
  // Example with a leader of 5: "a\nb\n" has one newline after the first, so n is 1 and need is 4
  // + 1 + 5 = 10. Five spaces go in before "b", and the last newline gets none because done has
  // reached n.
  const char* firstNl = strchr(format, '\n');
  size_t n = 0;
  if (firstNl)
    for (const char* q = firstNl + 1; *q; ++q)
      if (*q == '\n') ++n;
  if (n == 0 || leaderLength == 0) return format;
  size_t need = strlen(format) + 1 + leaderLength * n;
  // The heap is used only when the indented format does not fit the caller's stack area; *heap
  // stays null otherwise, so the caller can free it without a test.
  char* t = need < stackSize ? stack : (*heap = static_cast<char*>(malloc(need)));
  if (!t) return format;
  size_t o = 0, done = 0;
  for (const char* q = format; *q; ++q) {
    t[o++] = *q;
    if (*q == '\n' && done < n) {
      ++done;
      // An empty line gets no padding, but it still counts towards done.
      if (q[1] != '\n') {
        memset(t + o, ' ', leaderLength);
        o += leaderLength;
      }
    }
  }
  t[o] = '\0';
  return t;
}

// The leader and the text once more on an echo stream.
void echoTo(FILE* e, const char* leader, const char* text, va_list ap, bool flush) {
  va_list a2;
  // vfprintf uses up the list it is given. Working on a copy keeps ap usable for the second echo
  // and the plain text.
  va_copy(a2, ap);
  fprintf(e, "%s", leader);
  vfprintf(e, text, a2);
  va_end(a2);
  if (flush) fflush(e);
}

// The formatted text without continuation spaces, handed to `deliver`;
// nothing when formatting fails.
template <typename Deliver>
void withPlainText(const char* format, va_list ap, Deliver deliver) {
  char small[kStackText];
  char* big = nullptr;
  char* t = small;
  va_list a3;
  va_copy(a3, ap);
  int len = vsnprintf(small, sizeof small, format, a3);
  va_end(a3);
  // A length equal to the buffer size is already too long, because the terminator needs a byte. If
  // malloc fails, the cut text in small is delivered instead.
  if (len >= static_cast<int>(sizeof small)) {
    big = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (big) {
      va_copy(a3, ap);
      vsnprintf(big, static_cast<size_t>(len) + 1, format, a3);
      va_end(a3);
      t = big;
    }
  }
  if (len >= 0) deliver(t);
  free(big);
}

}  // namespace

// In phases: room under the output limit, the leader, the indented text,
// the write (a failure is reported and ends the call), the echoes, and the
// plain text for a capture message or the print callback.
NoxErr NoxLog::DoPrint(int type, int code, int echoOut, int echoErr, const char* format,
                       va_list ap) {
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  if (!format) format = "";
  if (!out_) out_ = stderr;

  // The count from earlier lines is tested, so the line that crosses the limit is still written
  // whole. With a limit of 1024 and 1000 bytes written, a 100-byte line goes out and the count
  // becomes 1100; the next call has to make room first.
  if (outputLimit_ != -1 && bytesWritten_ >= outputLimit_) {
    // Without rotation files the log refuses further lines once the limit is reached. With them,
    // SwapFiles starts a new file, or just resets the count when the stream is a standard one.
    if (numSwaps_ <= 0 || SwapFiles().errCode != 0) {
      error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_WriteFailed);
      return error_;
    }
    error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  }

  char leader[kLeaderSize];
  // format is passed by reference and comes back without its leading newlines, so the steps below
  // must use it only after this call.
  const size_t ll = buildLeader(leader, sizeof leader, format, useLeader_ != 0, id_,
                                timeStamp_ ? tsFormat_ : nullptr, type);
  char stackText[kStackText];
  char* heapText = nullptr;
  const char* text = indentContinuations(format, ll, stackText, sizeof stackText, &heapText);

  // The leader as plain text, then the formatted text.
  va_list a1;
  // ap is still needed for the echoes and the capture or callback text, so the write consumes a
  // copy.
  va_copy(a1, ap);
  // Cleared before each write so that a failure that sets no errno shows up as 0 instead of as an
  // older error.
  errno = 0;
  int w1 = fprintf(out_, "%s", leader);
  int err1 = errno;
  errno = 0;
  int w2 = vfprintf(out_, text, a1);
  va_end(a1);
  // With flushing on, output that cannot leave the buffer counts as a failed write of the text.
  if (w2 >= 0 && flush_ && fflush(out_) != 0) w2 = -1;
  int err2 = errno;

  if (w1 < 0 || w2 < 0) {
    // Reported; no echo, capture or callback.
    int err = w2 < 0 ? err2 : err1;
    // Clears the stream's sticky error flag, so that it does not outlive this call.
    clearerr(out_);
    // When no cause is known and a limit is set, the count is put at the limit, so the next call
    // tries a rotation or refuses the line.
    if (err == 0) bytesWritten_ = outputLimit_;
    reportWriteFailure(err);
    free(heapText);
    if (w2 < 0) error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_WriteFailed);
    return error_;
  }

  bytesWritten_ += w1 + w2;
  // Echoes are made only when the log goes to a file; a log on stdout or stderr is not copied to
  // the other one either.
  const bool toFile = out_ != stdout && out_ != stderr;
  if (echoOut && toFile) echoTo(stdout, leader, text, ap, flush_ != 0);
  if (echoErr && toFile) echoTo(stderr, leader, text, ap, flush_ != 0);
  free(heapText);

  // Capture comes before the callback: while a message is set, the callback is not run, even if no
  // appender is installed. Plain lines are captured too, but they never reach the callback. The
  // field name is the leader and the value is the text without indentation.
  if (captureMsg_ != nullptr) {
    NoxLogCaptureFn appender = g_captureAppender.load();
    withPlainText(format, ap, [&](char* t) {
      if (appender) appender(captureMsg_, leader, t);
    });
  } else if (type != NoxLog_Plain && printCb_) {
    withPlainText(format, ap, [&](char* t) {
      printCb_(static_cast<NoxLog_type>(type), code, t, printCbArg_);
    });
  }
  return error_;
}

// Builds the va_list that DoPrint needs, for methods that have their text or arguments at hand.
NoxErr NoxLog::callPrint(int type, int code, int echoOut, int echoErr, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  NoxErr e = DoPrint(type, code, echoOut, echoErr, format, ap);
  va_end(ap);
  return e;
}

// Expects a last named parameter called format in the method that uses it, and it ends that method
// with a return.
#define NOX_LOG_PRINT_BODY(type, code, eo, ee)        \
  va_list ap;                                         \
  va_start(ap, format);                               \
  NoxErr e = DoPrint(type, code, eo, ee, format, ap); \
  va_end(ap);                                         \
  return e;

// The forms without a type pass 0, which is NoxLog_Plain: no level word and no callback. The Out
// and Err forms differ only in which echo flag they set.
NoxErr NoxLog::Print(const char* format, ...){
    NOX_LOG_PRINT_BODY(0, 0, 0, 0)} NoxErr NoxLog::Print(int type, int code, const char* format,
                                                         ...){
    NOX_LOG_PRINT_BODY(type, code, 0, 0)} NoxErr NoxLog::PrintOut(const char* format, ...){
    NOX_LOG_PRINT_BODY(0, 0, 1, 0)} NoxErr NoxLog::PrintOut(int type, int code, const char* format,
                                                            ...){
    NOX_LOG_PRINT_BODY(type, code, 1, 0)} NoxErr NoxLog::PrintErr(const char* format, ...){
    NOX_LOG_PRINT_BODY(0, 0, 0, 1)} NoxErr NoxLog::PrintErr(int type, int code, const char* format,
                                                            ...){
    NOX_LOG_PRINT_BODY(type, code, 0, 1)}

// Writes `text` literally: '%' is doubled so the text can serve as the
// format (leading newlines then still move before the leader).
NoxErr NoxLog::printPlain(int echoOut, int echoErr, const char* text) {
  if (!text) text = "";
  size_t pct = 0;
  for (const char* q = text; *q; ++q)
    if (*q == '%') ++pct;
  // Text without '%' can be the format itself; the trailing 0 is an argument that no conversion
  // reads.
  if (pct == 0) return callPrint(0, 0, echoOut, echoErr, text, 0);
  size_t len = strlen(text);
  // Each '%' needs one more byte: "50% off" has 7 characters and one '%', so 9 bytes hold the 8
  // characters and the terminator.
  char* f = static_cast<char*>(malloc(len + pct + 1));
  // Out of memory, the text goes out as an argument. Newlines at its start then stay behind the
  // leader, and its later lines are not indented.
  if (!f) return callPrint(0, 0, echoOut, echoErr, "%s", text);
  size_t o = 0;
  for (const char* q = text; *q; ++q) {
    f[o++] = *q;
    if (*q == '%') f[o++] = '%';
  }
  f[o] = '\0';
  NoxErr e = callPrint(0, 0, echoOut, echoErr, f, 0);
  free(f);
  return e;
}

// Saves the leader and stamp settings, switches both off for the dump and puts them back at the
// end, so there must be no return in between. The result is OK whatever the single lines returned.
NoxErr NoxLog::PrintBuffer(const unsigned char* data, int count) {
  int leader = useLeader_, stamps = timeStamp_;
  useLeader_ = 0;
  timeStamp_ = 0;
  // A full line takes 64 digits, 7 blanks, a newline and the terminator, 73 bytes in all. The
  // bytes 00 to 05 give "00010203 0405".
  char line[32 * 2 + 8 + 2];
  size_t o = 0;
  for (int i = 0; data && i < count; ++i) {
    o += static_cast<size_t>(snprintf(line + o, sizeof line - o, "%02x", data[i]));
    // Tested before the group of four, because 32 is a multiple of 4 as well and would otherwise
    // end in a blank instead of a newline.
    if ((i + 1) % 32 == 0) {
      line[o++] = '\n';
      line[o] = '\0';
      callPrint(0, 0, 0, 0, "%s", line);
      o = 0;
    } else if ((i + 1) % 4 == 0) {
      line[o++] = ' ';
      line[o] = '\0';
    }
  }
  // Prints the bytes left over after the last full line; a multiple of 32 has none.
  if (data && count % 32 != 0) {
    line[o++] = '\n';
    line[o] = '\0';
    callPrint(0, 0, 0, 0, "%s", line);
  }
  useLeader_ = leader;
  timeStamp_ = stamps;
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return error_;
}

// The argument is kept as a bare pointer and handed back on each call, so it must stay valid as
// long as the callback is set.
void NoxLog::SetPrintCb(NoxLogPrintCb cb, void* arg) {
  printCb_ = cb;
  printCbArg_ = arg;
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
}

// Three separate writes, each with its own limit check, so a rotation can fall between the stars
// and the text. Switching the leader off also drops the time stamp, as buildLeader returns before
// it gets that far.
NoxErr NoxLog::DoBanner(int echoOut, int echoErr, const char* format, ...) {
  int leader = useLeader_;
  useLeader_ = 0;
  callPrint(0, 0, echoOut, echoErr, "%s", kStars);
  va_list ap;
  va_start(ap, format);
  DoPrint(0, 0, echoOut, echoErr, format, ap);
  va_end(ap);
  callPrint(0, 0, echoOut, echoErr, "%s", kStars);
  useLeader_ = leader;
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return error_;
}

// The text is passed as an argument for "%s", so percent signs in it are printed as they are.
NoxErr NoxLog::Banner(const char* text) { return DoBanner(0, 0, "%s", text ? text : ""); }
NoxErr NoxLog::BannerOut(const char* text) { return DoBanner(1, 0, "%s", text ? text : ""); }
NoxErr NoxLog::BannerErr(const char* text) { return DoBanner(0, 1, "%s", text ? text : ""); }

// Prints the closing lines only; it does not end the process. For the runtime's own text the split
// gives "4.2" and "2024/01/01", and the version is padded to 8 columns so that the rest lines up.
NoxErr NoxLog::DoExit(int echoOut, int echoErr, int exitCode, const char* idText) {
  char ver[96], rest[96], apiVer[96], apiRest[96], line[256];
  GetVersionInfo(idText, ver, sizeof ver, rest, sizeof rest);
  GetVersionInfo(NOX_API_vid.whatString, apiVer, sizeof apiVer, apiRest, sizeof apiRest);
  snprintf(line, sizeof line, "\nVersion   = %-8s %s\n", ver, rest);
  printPlain(echoOut, echoErr, line);
  snprintf(line, sizeof line, "NOX API   = %-8s %s\n", apiVer, apiRest);
  printPlain(echoOut, echoErr, line);
  snprintf(line, sizeof line, "Exit code = %d\n\n", exitCode);
  printPlain(echoOut, echoErr, line);
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return error_;
}

NoxErr NoxLog::Exit(int exitCode, const char* idText) { return DoExit(0, 0, exitCode, idText); }
NoxErr NoxLog::ExitOut(int exitCode, const char* idText) { return DoExit(1, 0, exitCode, idText); }
NoxErr NoxLog::ExitErr(int exitCode, const char* idText) { return DoExit(0, 1, exitCode, idText); }

// --- trace roles ------------------------------------------------------------

int NoxLog::ProcessRoles(const char* roles, RoleStep step) {
  if (!roles) return 0;
  const char* p = roles;
  while (*p) {
    while (*p && isRoleSeparator(*p)) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !isRoleSeparator(*p)) ++p;
    char name[kLeaderSize];
    size_t len = static_cast<size_t>(p - start);
    // Long names are cut to 299 characters. Enabling, disabling and testing all come through here,
    // so a cut name still matches itself.
    if (len > sizeof name - 1) len = sizeof name - 1;
    memcpy(name, start, len);
    name[len] = '\0';
    // The first byte picks one of the 256 lists; it is unsigned so that bytes above 127 do not
    // give a negative index.
    unsigned char first = static_cast<unsigned char>(name[0]);
    RoleNode* node = nullptr;
    if (roles_)
      for (RoleNode* r = roles_[first]; r; r = r->next)
        if (strcmp(r->name, name) == 0) {
          node = r;
          break;
        }
    int result = (this->*step)(name, first, node);
    if (result != 0) return result;
  }
  return 0;
}

int NoxLog::TraceEnableOne(const char* name, unsigned char first, RoleNode* node) {
  // A name already in the table is not added again, so one disable is enough to remove it.
  if (node) return 0;
  // VERBOSE is kept as a flag and not as a table entry, so it needs no node and the single roles
  // survive when it is switched off.
  if (strcmp(name, "VERBOSE") == 0) {
    allRoles_ = 1;
    return 0;
  }
  // Needs the table that TraceEnable creates before it walks the list. New names go to the front
  // of their list.
  roles_[first] = new RoleNode{strdup(name), roles_[first]};
  return 0;
}

int NoxLog::TraceDisableOne(const char* name, unsigned char first, RoleNode* node) {
  if (strcmp(name, "VERBOSE") == 0) {
    allRoles_ = 0;
    return 0;
  }
  if (!node) return 0;
  // Walks the links and not the nodes, so removing the first entry needs no special case. A node
  // was found, so the table exists.
  for (RoleNode** link = &roles_[first]; *link; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      free(node->name);
      delete node;
      break;
    }
  }
  return 0;
}

int NoxLog::TraceIsEnabledOne(const char* name, unsigned char, RoleNode* node) {
  if (strcmp(name, "VERBOSE") == 0) return allRoles_;
  return node ? 1 : 0;
}

NoxErr NoxLog::TraceEnable(const char* roles) {
  // The trailing parentheses set all 256 entries to null. The table is made even for a null list,
  // and from then on GetEnabledTraces returns a text instead of null.
  if (!roles_) roles_ = new RoleNode*[256]();
  if (roles) ProcessRoles(roles, &NoxLog::TraceEnableOne);
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return error_;
}

NoxErr NoxLog::TraceDisable(const char* roles) {
  if (roles_ && roles) ProcessRoles(roles, &NoxLog::TraceDisableOne);
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return error_;
}

// Answers from the roles alone; the checkTraces_ switch that Trace obeys plays no part here.
int NoxLog::TraceIsEnabled(const char* roles) {
  if (!roles_ || !roles) return 0;
  if (allRoles_) return 1;
  return ProcessRoles(roles, &NoxLog::TraceIsEnabledOne) ? 1 : 0;
}

NoxErr NoxLog::DoTrace(const char* roles, int code, const char* format, va_list ap) {
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  // With VERBOSE on, the line is printed whatever the list holds, even a null one. Trace lines
  // have type 0, so they carry no level word and skip the callback.
  if (allRoles_ || (roles_ && roles && ProcessRoles(roles, &NoxLog::TraceIsEnabledOne)))
    return DoPrint(0, code, 0, 0, format, ap);
  return error_;
}

NoxErr NoxLog::Trace(const char* roles, const char* format, ...) {
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  // Tested before the argument list is set up and the roles are parsed, so that disabled tracing
  // costs little.
  if (!checkTraces_) return error_;
  va_list ap;
  va_start(ap, format);
  NoxErr e = DoTrace(roles, 0, format, ap);
  va_end(ap);
  return e;
}

NoxErr NoxLog::Trace(int code, const char* roles, const char* format, ...) {
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  if (!checkTraces_) return error_;
  va_list ap;
  va_start(ap, format);
  NoxErr e = DoTrace(roles, code, format, ap);
  va_end(ap);
  return e;
}

char* NoxLog::GetEnabledTraces(char* buf, size_t size) {
  if (!roles_) return nullptr;
  char area[kTraceListSize];
  size_t len = 0;
  area[0] = '\0';
  if (allRoles_) appendTo(area, sizeof area, &len, "VERBOSE:");
  // The order is by first byte, newest first within one byte: enabling "b:a:ab" lists as "ab:a:b".
  for (int i = 0; i < 256; ++i)
    for (RoleNode* r = roles_[i]; r; r = r->next) appendTo(area, sizeof area, &len, "%s:", r->name);
  // Each entry brings its own colon, so the last one is taken off here.
  if (len > 0 && area[len - 1] == ':') area[--len] = '\0';
  if (!buf) return strdup(area);
  if (size == 0) return buf;
  snprintf(buf, size, "%s", area);
  return buf;
}

// --- setters ----------------------------------------------------------------

int NoxLog::SetUseLeader(int on) {
  int prev = useLeader_;
  useLeader_ = on;
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return prev;
}

int NoxLog::SetTimeStamp(int on) {
  int prev = timeStamp_;
  timeStamp_ = on;
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return prev;
}

int NoxLog::SetFlush(int on) {
  int prev = flush_;
  flush_ = on;
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return prev;
}

int NoxLog::SetCheckTraces(int on) {
  int prev = checkTraces_;
  checkTraces_ = on;
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return prev;
}

// Only the pointer is kept and the log never frees it, so the caller must reset it before the
// message goes away. Null ends the capture.
NoxMsg* NoxLog::SetNoxMsg(NoxMsg* msg) {
  NoxMsg* prev = captureMsg_;
  captureMsg_ = msg;
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return prev;
}

// Keeps a copy of its own, so the caller's text may go away afterwards. Null removes the
// identifier from the leader.
NoxErr NoxLog::SetId(const char* id) {
  free(id_);
  id_ = dupText(id);
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return error_;
}

NoxErr NoxLog::SetTimeStampFormat(const char* format) {
  free(tsFormat_);
  // Null gives the same layout as the constructor's default, since %D and %T stand for %m/%d/%y
  // and %H:%M:%S. An empty format leaves the stamp out even when time stamps are on.
  tsFormat_ = strdup(format ? format : "%D %T");
  error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_OK);
  return error_;
}

// --- identification texts and banners ----------------------------------------

void GetVersionInfo(const char* text, char* version, size_t versionSize, char* rest,
                    size_t restSize) {
  // Both outputs are emptied first, so each early return leaves terminated texts behind.
  if (version && versionSize) version[0] = '\0';
  if (rest && restSize) rest[0] = '\0';
  if (!text) return;
  const char* p = text;
  if (*p == '@') {
    const char* sp = strchr(p, ' ');
    if (!sp) return;  // "@..." without a space carries no version
    p = sp;
    while (*p == ' ') ++p;
  }
  // For "@(#)NOXAPI 4.2 2024/01/01" p now stands at "4.2", so the version is 3 characters long and
  // the rest is the date. Without a further blank the remaining text is all version and the rest
  // stays empty.
  const char* sp = strchr(p, ' ');
  size_t vlen = sp ? static_cast<size_t>(sp - p) : strlen(p);
  if (version && versionSize) {
    size_t n = vlen < versionSize - 1 ? vlen : versionSize - 1;
    memcpy(version, p, n);
    version[n] = '\0';
  }
  if (sp) {
    while (*sp == ' ') ++sp;
    if (rest && restSize) snprintf(rest, restSize, "%s", sp);
  }
}

namespace {
// Holds the address and not a copy, so a record set here must live as long as it can be asked for.
std::atomic<const NoxVid*> g_currentVid{nullptr};
}

// Returns its own argument, not the earlier record as the log's setters do.
const NoxVid* NoxBannerSetVID(const NoxVid* vid) {
  g_currentVid.store(vid);
  return vid;
}

const NoxVid* NoxBannerGetVID() { return g_currentVid.load(); }

// Always terminates a usable buffer and cuts the text to its size. A null record gives an empty
// text and leaves the current record unchanged.
char* NoxBannerToString(const NoxVid* vid, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  buf[0] = '\0';
  if (!vid) return buf;
  NoxBannerSetVID(vid);
  // Null fields print as empty, because a null pointer for %s is undefined.
  auto s = [](const char* t) { return t ? t : ""; };
  size_t len = 0;
  appendTo(buf, size, &len, "\n\n***********************************************************\n\n");
  appendTo(buf, size, &len, "%s\n", s(vid->longName));
  appendTo(buf, size, &len, "\n");
  appendTo(buf, size, &len, "Version  %s  %s\n", s(vid->version), s(vid->date));
  appendTo(buf, size, &len, "\n");
  appendTo(buf, size, &len, "%s\n", s(vid->system));
  appendTo(buf, size, &len, "\n");
  // The list ends at its first null pointer, and a null list is skipped.
  for (const NoxVid* const* c = vid->components; c && *c; ++c)
    appendTo(buf, size, &len, "%s %s %s\n", s((*c)->shortName), s((*c)->version), s((*c)->date));
  appendTo(buf, size, &len, "\n***********************************************************\n\n");
  return buf;
}

void NoxBanner(const NoxVid* vid) {
  static constexpr size_t kArea = 10000;
  char* area = static_cast<char*>(malloc(kArea));
  // Without memory nothing is printed, and the current record is not changed either, since
  // NoxBannerToString does that.
  if (!area) return;
  NoxBannerToString(vid, area, kArea);
  // Through the runtime's output: a host process sends it to its log.
  NoxOutput.Out("%s", area);
  free(area);
}

}  // namespace nox
}  // namespace qmx
