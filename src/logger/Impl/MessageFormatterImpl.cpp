#include "logger/Impl/MessageFormatterImpl.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/Plat/Clock.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/MessageFileCache.h"

namespace qmx {
namespace logger {

namespace {
const char kNoInsert[] = "NONE PROVIDED";
}  // namespace

const char* severityWord(int32_t severity) {
  switch (severity) {
    case common::SeveritySuccess:
      return "Success";
    case common::SeverityInformation:
      return "Information";
    case common::SeverityWarning:
      return "Warning";
    case common::SeverityError:
      return "Error";
    default:
      return "";
  }
}

// Until init, no file: every id gives the default text.
MessageFormatterImpl::MessageFormatterImpl() : _parser(std::make_shared<MsgCompFileParser>()) {}

void MessageFormatterImpl::init(const QMX_String& componentName, const QMX_String& messageFile,
                                const QMX_String& headerFilePath) {
  if (messageFile.empty()) {
    char problem[8192];
    std::snprintf(problem, sizeof problem, "No message file found for Component name %s",
                  componentName.c_str());
    QMX_VERIFY_MSG(!messageFile.empty(), problem);
  }
  _parser = acquireMessageFile(messageFile, headerFilePath, &_readTheFile);
}

const char* MessageFormatterImpl::timeStamp() {
  const int64_t second = support::realtimeNs() / 1000000000;
  if (second != _stampSecond) {
    time_t t = static_cast<time_t>(second);
    char buf[64];
    if (::ctime_r(&t, buf) != nullptr) {
      // 24 characters and a line end; the line end is dropped.
      std::memcpy(_stamp, buf, 24);
      _stamp[24] = '\0';
    } else {
      _stamp[0] = '\0';
    }
    _stampSecond = second;
  }
  return _stamp;
}

namespace {
// Appends `length` characters (a length of 0 appends nothing; QMX_String
// would read 0 as "up to the terminator").
void appendRange(QMX_String& out, const char* text, size_t length) {
  if (length == 0) return;
  QMX_String piece(text, static_cast<int>(length), false);
  out.append(piece);
}
}  // namespace

void MessageFormatterImpl::substitute(const char* tmpl, char** inserts, int count,
                                      QMX_String& out) {
  // One pass over the template with the same outcome as replacing each
  // placeholder in a copy and searching on after the inserted text: a "#"
  // before a "%" is the last character written so far, wherever it came from.
  const char* run = tmpl;  // start of template text not yet copied
  const char* p = tmpl;
  int index = 0;
  while ((p = std::strchr(p, '%')) != nullptr) {
    bool hashBefore = p > run
                          ? p[-1] == '#'
                          : (p > tmpl && out.length() > 0 && out.data()[out.length() - 1] == '#');
    if (hashBefore) {
      if (p > run) {
        // Copy up to (not including) the "#", then the literal "%".
        appendRange(out, run, static_cast<size_t>(p - 1 - run));
      } else {
        // The "#" is already in `out` (the end of an insert): take it back.
        QMX_String kept;
        appendRange(kept, out.data(), out.length() - 1);
        out = kept;
      }
      out.append("%");
      run = p + 1;
      p = run;
      continue;
    }
    if (index > count) break;
    appendRange(out, run, static_cast<size_t>(p - run));
    const char* insert = inserts[index];
    out.append(insert != nullptr ? insert : kNoInsert);
    ++index;
    // The "%" and the character after it (if any) are consumed.
    run = p[1] != '\0' ? p + 2 : p + 1;
    p = run;
  }
  if (*run != '\0') out.append(run);
}

QMX_String MessageFormatterImpl::formatLogMessage(uint32_t messageId,
                                                  common::CommonErrorSeverityType severity,
                                                  const QMX_String& componentName, char** inserts,
                                                  int count) {
  QMX_String line;
  formatInto(line, messageId, severity, componentName, inserts, count);
  return line;
}

void MessageFormatterImpl::formatInto(QMX_String& line, uint32_t messageId,
                                      common::CommonErrorSeverityType severity,
                                      const QMX_String& componentName, char** inserts, int count) {
  line.append("[");
  line.append(timeStamp());
  line.append("]: (ComponentName) ");
  line.append(componentName);
  line.append(": (Severity) ");
  line.append(severityWord(severity));
  line.append(": ");
  substitute(_parser->getMessageString(messageId), inserts, count < 0 ? 0 : count, line);
}

}  // namespace logger
}  // namespace qmx
