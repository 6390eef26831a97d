// Reads a message file in message-compiler syntax and answers the text of a
// 32-bit message id (bits 30-31 severity, 16-27 facility, 0-15 code).
//
// Each parser reads its file with its own reader state and keeps what it read
// in its own pool, so parsers in different threads run at the same time and a
// parser's texts live exactly as long as the parser. Nothing is written to
// the process's standard streams and nothing is thrown: problems in the file
// are kept as lines "<path> (<line>) : Error: <message>" (getProblems), and
// a file that cannot be opened is described by getOpenError(), for the owner
// to write into its log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "foundation/Support/OS/Mutex.h"

namespace qmx {
namespace logger {

using common::QMX_String;

// One text block (one Language section) of a message.
struct _MESSAGE_TEXT {
  _MESSAGE_TEXT* next;
  int32_t languageId;
  int32_t length;
  char* text;
};

// One parsed message.
struct _MESSAGE_INFO {
  _MESSAGE_INFO* next;
  uint32_t id;
  // How the code was given: 0 next after the facility's last code, 1 relative
  // ("+" and a number), 2 absolute.
  int32_t idKind;
  char* symbolicName;
  char* comment;
  _MESSAGE_TEXT* texts;
};

struct McPool;

// One problem of a message file's content, as a line of text.
struct McProblem {
  bool error;  // false for a warning (a duplicate id)
  std::string text;
};

class MsgCompFileParser {
 public:
  MsgCompFileParser();
  ~MsgCompFileParser();
  MsgCompFileParser(const MsgCompFileParser&) = delete;
  MsgCompFileParser& operator=(const MsgCompFileParser&) = delete;

  // The message file (".mc" is appended when its last component has no dot)
  // and the header directory (kept, not read).
  void init(const QMX_String& messageFileName, const QMX_String& headerFilePath);
  // Reads the file; true when at least one message was stored. After an error
  // the messages read before it stay available.
  bool parse();
  // The first text block of the first message with exactly this 32-bit id,
  // or "%1" when there is none. Valid while the parser lives. A signed 32-bit
  // id converts to the same value, so ids with bit 31 set match.
  const char* getMessageString(uint32_t id) const;

  // Empty unless the last parse could not open the file; then the line
  // "Unable to open message file <path> for input: <reason>" for the
  // owner to report through its own channel.
  const QMX_String& getOpenError() const { return _openError; }
  // The system error behind getOpenError(), 0 when the file opened.
  int getOpenErrno() const { return _openErrno; }
  // The problems the last parse found in the file's content, in file order
  // (at most 20, then one line that counts the rest).
  const std::vector<McProblem>& getProblems() const { return _problems; }

  unsigned getMessageCount() const { return _messages.size(); }
  const _MESSAGE_INFO* getMessage(unsigned index) const { return _messages[index]; }
  const QMX_String& getMessageFileName() const { return _messageFileName; }
  const QMX_String& getHeaderFilePath() const { return _headerFilePath; }
  // Number of live parsers.
  static int getClassCounter();

  static const char* const _APPLICATIONNAME;
  static const char* const _SUCCESSNAME;
  static const char* const _INFORMATIONALNAME;
  static const char* const _WARNINGNAME;
  static const char* const _ERRORNAME;
  static const char* const _ENGLISHNAME;
  static const char* const _BINNAME;
  static const char* const _DEFAULTMSGSTRING;

 private:
  common::QMX_Vector<_MESSAGE_INFO*> _messages;
  QMX_String _messageFileName;
  QMX_String _headerFilePath;
  QMX_String _openError;
  int _openErrno = 0;
  std::vector<McProblem> _problems;
  McPool* _pool;

  static support::Mutex& classLock();
  static int _classCounter;
};

}  // namespace logger
}  // namespace qmx
