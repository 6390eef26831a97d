// The wire message trace of one channel wrapper: every message that passes
// a class, domain and size filter is written as XML and, when asked, as a
// hex dump, to standard output, to a trace file, or to both, each preceded
// by an XML comment line and a time stamp. The wrapper also writes short
// comments ("Connection", "Disconnection").
//
// Keys (read once, from the wrapper's configuration node):
//   "traceMsg" (false)          to standard output
//   "traceMsgToFile" (false)    to the file "<base>.xml" in the working
//                               directory, opened for appending, where base
//                               is "traceMsgFileName" (empty: the wrapper's
//                               name) followed by "_<pid>"
//   "traceReqMsg", "traceRespMsg", "traceGenericMsg" (true): requests,
//                               the response classes 2-6, generic messages
//   "traceFilterOutUpdates" (false) never trace updates
//   "traceMsgXml" (true), "traceMsgHex" (false): the forms written
//   "traceMsgMaxMsgSize" (4096) larger messages are not traced
//   "traceMsgDomains" ("normal") a ","-separated list of domain names
//                               ("login", "directory", "dictionary",
//                               "marketPrice", ... "history"), "normal"
//                               (every domain but the dictionary), "all",
//                               or domain numbers 1-254
//   "traceMsgMultipleFiles" (false), "traceMsgFileMaxFileSize" (100000000):
//                               a full file is renamed
//                               "<base>_<sec><msec:3>.xml" and a new one
//                               started; without roll-over a full file gets
//                               no more messages (comments until it is
//                               above the size)
//
// The reader thread traces incoming messages and the writer threads outgoing
// ones; the trace's own lock keeps them from writing or rolling the file at
// the same moment. A message that cannot be encoded for its hex dump loses
// that dump (logged), never the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/QMX_String.h"

union XnlMsg;

namespace qmx {
namespace config {
class ConfigTree;
}
namespace logger {
class ComponentLogger;
}

namespace sessionLayer {

using common::QMX_String;

extern const char* const g_CommentIncomingMsg;
extern const char* const g_CommentOutgoingMsg;
extern const char* const g_CommentReencodeMsg;

class LYNX_MessageTrace {
 public:
  // Reads the keys of `tree` (null: the defaults), with `defaultName` as the
  // file's base name when "traceMsgFileName" is empty, and opens the file
  // when tracing to one.
  LYNX_MessageTrace(const config::ConfigTree* tree, const char* defaultName);
  ~LYNX_MessageTrace();
  LYNX_MessageTrace(const LYNX_MessageTrace&) = delete;
  LYNX_MessageTrace& operator=(const LYNX_MessageTrace&) = delete;

  // Traces one message when it passes the filters; `comment` may be null.
  void trace(const XnlMsg* msg, const QMX_String* comment);
  void trace(const XnlMsg* msg, const char* comment);
  // Writes one comment line, with a time stamp when asked.
  void xmlComment(const QMX_String& text, bool withTimestamp);

  // Where the standard-output form goes (tests point it at a file).
  void setConsole(FILE* console) { console_ = console; }
  // The file's path ("<base>.xml").
  QMX_String filePath() const;
  const std::vector<unsigned char>& domains() const { return domains_; }
  bool allDomains() const { return allDomains_; }
  bool fileOpen() const { return file_ != nullptr; }

 private:
  void readTraceConfiguration(const config::ConfigTree* tree, const char* defaultName);
  bool openFile();
  void rollOver();
  bool passes(const XnlMsg* msg) const;
  void writeHex(const XnlMsg* msg, bool toFile);
  void logFileError();

  bool traceRequests_ = false;
  bool traceResponses_ = false;
  bool traceGeneric_ = false;
  std::vector<unsigned char> domains_;
  int32_t maxMsgSize_ = 0;
  bool xml_ = false;
  bool hex_ = false;
  bool toConsole_ = false;
  bool toFile_ = false;
  bool multipleFiles_ = false;
  bool allDomains_ = false;
  bool filterOutUpdates_ = false;
  QMX_String baseName_;
  FILE* file_ = nullptr;
  uint32_t maxFileSize_ = 0;
  logger::ComponentLogger* logger_ = nullptr;
  FILE* console_ = stdout;
  std::mutex mutex_;
};

}  // namespace sessionLayer
}  // namespace qmx
