// The toolkit's message formatter: templates from a message-compiler file.
//
// Placeholders: each "%" together with the character after it takes the next
// insert in order (the character is not read as a number); "#%" gives a
// literal "%"; a null insert, or the first placeholder beyond the inserts,
// gives "NONE PROVIDED"; later placeholders stay as written. Text coming from
// an insert is never searched for placeholders.
//
// One formatter belongs to one component logger and is used under its lock.
// The message file it reads its templates from is shared with every other
// formatter that names the same file (see MessageFileCache.h).
#pragma once

#include <cstdint>
#include <memory>

#include "logger/MessageFormatter.h"
#include "logger/MsgCompFileParser.h"

namespace qmx {
namespace logger {

class MessageFormatterImpl : public MessageFormatter {
 public:
  MessageFormatterImpl();
  ~MessageFormatterImpl() override = default;

  // An empty message-file name is a programming error (internal check).
  void init(const QMX_String& componentName, const QMX_String& messageFile,
            const QMX_String& headerFilePath) override;
  QMX_String formatLogMessage(uint32_t messageId, common::CommonErrorSeverityType severity,
                              const QMX_String& componentName, char** inserts, int count) override;

  // The same line, appended to `out` (whose buffer is reused).
  void formatInto(QMX_String& out, uint32_t messageId, common::CommonErrorSeverityType severity,
                  const QMX_String& componentName, char** inserts, int count);
  // Appends the template with its placeholders filled to `out`.
  static void substitute(const char* tmpl, char** inserts, int count, QMX_String& out);

  const MsgCompFileParser& getParser() const { return *_parser; }
  // True when init() read the message file itself (no other formatter of
  // the process held it): its owner then tells what the read found.
  bool readTheFile() const { return _readTheFile; }

 private:
  // The 24 characters of ctime for the given second, cached per second.
  const char* timeStamp();

  std::shared_ptr<const MsgCompFileParser> _parser;
  bool _readTheFile = false;
  int64_t _stampSecond = -1;
  char _stamp[32] = {0};
};

}  // namespace logger
}  // namespace qmx
