/*
 * Turns a message file into a linked list of messages and looks their texts up by id. A parse
 * builds a short-lived McReader whose lexer cuts lines into tokens, whose statement parsers fill
 * name tables and message records, and whose text reader bypasses the lexer to take raw lines.
 * Records and strings come from the parser's McPool, so they outlive the reader, and parse()
 * copies only the pointers into the parser. Severity, facility and each facility's last code carry
 * over from one message to the next, so the order of statements in the file decides the ids. The
 * file has to be parsed before a lookup can find anything.
 */
#include "logger/MsgCompFileParser.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Plat/RegularFile.h"
#include "foundation/Support/OS/Guard.h"

namespace qmx {
namespace logger {

using support::Guard;
using support::Mutex;

const char* const MsgCompFileParser::_APPLICATIONNAME = "Application";
const char* const MsgCompFileParser::_SUCCESSNAME = "Success";
const char* const MsgCompFileParser::_INFORMATIONALNAME = "Informational";
const char* const MsgCompFileParser::_WARNINGNAME = "Warning";
const char* const MsgCompFileParser::_ERRORNAME = "Error";
const char* const MsgCompFileParser::_ENGLISHNAME = "English";
const char* const MsgCompFileParser::_BINNAME = "MSG00001";
const char* const MsgCompFileParser::_DEFAULTMSGSTRING = "%1";

// Shared by all parsers and touched only under classLock(), since parsers may be created and
// deleted in different threads.
int MsgCompFileParser::_classCounter = 0;

// Every block a parse allocates; all freed together with the parser.
struct McPool {
  // Blocks go back through std::free without a destructor call, so only plain structs and
  // characters may be placed in the pool.
  std::vector<void*> blocks;
  ~McPool() {
    for (void* block : blocks) std::free(block);
  }
  void* alloc(size_t size) {
    // The zero fill is relied on: new records start with null links and a last code of 0, and
    // makeString gets its terminator from it. A size of 0 asks for one byte so that a null result
    // means failure only.
    void* block = std::calloc(1, size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    blocks.push_back(block);
    return block;
  }
  char* makeString(const char* text, size_t length) {
    // The extra byte stays 0 from calloc and ends the string, which is why only length bytes are
    // copied.
    char* copy = static_cast<char*>(alloc(length + 1));
    std::memcpy(copy, text, length);
    return copy;
  }
  char* makeString(const std::string& text) { return makeString(text.data(), text.size()); }
};

namespace {

// One entry of a name table (keywords, severities, facilities, languages).
struct _NAME_ENTRY {
  _NAME_ENTRY* next;
  // Used for facilities: the code of the last message stored under this one, 0 before the first.
  // Implicit and relative message ids count on from it.
  uint32_t lastCode;
  uint32_t value;
  // The name given after the colon in a name list, or null when the entry had none.
  char* data;
  unsigned char used;
  char* name;
};

// Keyword values are stored in the keyword table and returned by lookUp in place of kName, so they
// must not collide with the raw token kinds below them.
enum Token : int {
  kEnd = 0,
  kNumber = 1,
  kName = 2,
  kEquals = 3,
  kLeftParen = 4,
  kRightParen = 5,
  kColon = 6,
  kPlus = 7,
  kComment = 8,
  kMessageIdTypedef = 17,
  kSeverityNames = 18,
  kFacilityNames = 19,
  kLanguageNames = 20,
  kMessageId = 21,
  kSeverity = 22,
  kFacility = 23,
  kSymbolicName = 24,
  kLanguage = 25,
};

constexpr size_t kMaxMessageText = 8192;  // bytes in one text block
// Problems kept per parse: a file of stray bytes would otherwise give one
// line per byte.
constexpr size_t kMaxProblems = 20;
// Codes fill the low 16 bits of an id; a larger one would run into the facility bits.
constexpr uint32_t kMaxCode = 0xFFFF;

// Bytes from 0x80 up count as blank between tokens, so a UTF-8 byte order mark before the first
// keyword is skipped. Message text is read by whole lines and keeps such bytes.
bool isBlankByte(unsigned char c) { return c <= 0x20 || c >= 0x80; }
bool iscsymf(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool iscsym(unsigned char c) { return iscsymf(c) || (c >= '0' && c <= '9'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Wide enough for hexadecimal digits and the x of the prefix; the lexer collects the run first and
// McCharToInteger decides how much of it counts.
bool isNumberChar(unsigned char c) {
  return isDigit(c) || c == 'x' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int digitValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than every supported base, so the digit loop stops on any other character.
  return 99;
}

// Digits are taken up to the first that is not of the base; values wrap at
// 32 bits.
bool McCharToInteger(const char* text, int base, uint32_t* result) {
  // Base 0 means the prefix chooses: "0x1F" is read in base 16 and gives 31, while "12" has no
  // prefix and gives 12.
  if (base == 0) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text += 2;
    } else if (text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
      base = 8;
      text += 2;
    } else if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
      base = 2;
      text += 2;
    } else {
      base = 10;
    }
  }
  uint32_t value = 0;
  if (base == 10) {
    for (; isDigit(static_cast<unsigned char>(*text)); ++text) value = value * 10u + (*text - '0');
  } else if (base == 2 || base == 8 || base == 16) {
    // One digit of these bases is exactly 1, 3 or 4 bits, so shifting replaces the multiplication.
    int shift = base == 2 ? 1 : base == 8 ? 3 : 4;
    for (; *text != '\0'; ++text) {
      int digit = digitValue(static_cast<unsigned char>(*text));
      if (digit >= base) break;
      value = (value << shift) | static_cast<uint32_t>(digit);
    }
  } else {
    return false;
  }
  *result = value;
  return true;
}

// The reader state of one parse.
class McReader {
 public:
  // The pool is held by reference and must outlive the reader; the file name is copied because
  // opening may append an extension.
  McReader(McPool& pool, const std::string& fileName) : pool_(pool), fileName_(fileName) {}
  ~McReader() { McCloseInputFile(); }

  bool run() {
    // The built-in names go in before the file is read, so a file without name lists can still use
    // them. A list in the file may redefine one of them or add others.
    McAddName(severityNames_, MsgCompFileParser::_SUCCESSNAME, 0, nullptr);
    McAddName(severityNames_, MsgCompFileParser::_INFORMATIONALNAME, 1, nullptr);
    McAddName(severityNames_, MsgCompFileParser::_WARNINGNAME, 2, nullptr);
    McAddName(severityNames_, MsgCompFileParser::_ERRORNAME, 3, nullptr);
    McAddName(languageNames_, MsgCompFileParser::_ENGLISHNAME, 1033, MsgCompFileParser::_BINNAME);
    // Messages that come before any Facility or Severity statement get these two defaults.
    currentFacility_ = McAddName(facilityNames_, MsgCompFileParser::_APPLICATIONNAME, 0, nullptr);
    currentSeverity_ = McFindName(severityNames_, MsgCompFileParser::_SUCCESSNAME);
    // The keyword table has to be filled before parsing starts, or every statement would be
    // reported as an unknown keyword.
    McInitLexer();
    bool ok = McParseFile();
    McCloseInputFile();
    return ok;
  }

  _MESSAGE_INFO* messages() const { return messages_; }
  // The problems found, the first kMaxProblems of them, and how many in all.
  std::vector<McProblem>& problems() { return problems_; }
  size_t problemCount() const { return problemCount_; }
  // The system error that kept the file from being opened; 0 when it opened.
  int openError() const { return openError_; }
  // The path read (".mc" appended when the name had no extension).
  const std::string& fileName() const { return fileName_; }

 private:
  // ---- errors ----
  __attribute__((format(printf, 3, 4))) void McInputError(bool error, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // Counted before the limit is checked, so parse() can tell how many problems were left out.
    ++problemCount_;
    if (problems_.size() >= kMaxProblems) return;
    problems_.push_back(McProblem{error, fileName_ + " (" + std::to_string(lineNumber_) + ") : " +
                                             (error ? "Error" : "Warning") + ": " + message});
  }

  // ---- names ----
  _NAME_ENTRY* McAddName(_NAME_ENTRY*& table, const char* name, uint32_t value, const char* data) {
    // The walk holds the address of a link, so inserting at the head and in the middle is the same
    // step. Tables stay in descending order, ignoring case, and the walk stops at the first
    // smaller name.
    _NAME_ENTRY** at = &table;
    while (*at != nullptr) {
      int order = strcasecmp((*at)->name, name);
      // A name already present is updated in its existing entry. Pointers such as currentFacility_
      // therefore stay valid, and the facility's last code survives the redefinition.
      if (order == 0) {
        (*at)->value = value;
        (*at)->data = data == nullptr ? nullptr : pool_.makeString(data, std::strlen(data));
        (*at)->used = 0;
        return *at;
      }
      if (order < 0) break;
      at = &(*at)->next;
    }
    auto* entry = static_cast<_NAME_ENTRY*>(pool_.alloc(sizeof(_NAME_ENTRY)));
    entry->value = value;
    entry->data = data == nullptr ? nullptr : pool_.makeString(data, std::strlen(data));
    entry->name = pool_.makeString(name, std::strlen(name));
    entry->next = *at;
    *at = entry;
    return entry;
  }

  _NAME_ENTRY* McFindName(_NAME_ENTRY* table, const char* name) {
    for (_NAME_ENTRY* entry = table; entry != nullptr; entry = entry->next) {
      if (strcasecmp(entry->name, name) == 0) {
        entry->used = 1;
        return entry;
      }
    }
    return nullptr;
  }

  void McInitLexer() {
    static const struct {
      const char* name;
      int value;
    } kKeywords[] = {{"MessageIdTypedef", kMessageIdTypedef},
                     {"SeverityNames", kSeverityNames},
                     {"FacilityNames", kFacilityNames},
                     {"LanguageNames", kLanguageNames},
                     {"MessageId", kMessageId},
                     {"Severity", kSeverity},
                     {"Facility", kFacility},
                     {"SymbolicName", kSymbolicName},
                     {"Language", kLanguage}};
    for (const auto& k : kKeywords) {
      McAddName(keywordNames_, k.name, static_cast<uint32_t>(k.value), nullptr);
    }
    returnCurrentToken_ = false;
  }

  // The reverse of the keyword lookup, used to quote a keyword in problem texts with its usual
  // spelling whatever case the file used.
  const char* keywordName(int kind) {
    for (_NAME_ENTRY* e = keywordNames_; e != nullptr; e = e->next) {
      if (static_cast<int>(e->value) == kind) return e->name;
    }
    return "";
  }

  // ---- input ----
  bool McOpenInputFile() {
    // Only the part after the last slash or space is checked for a dot, so a dot in a directory
    // does not count: "dir.v1/app" becomes "dir.v1/app.mc".
    size_t start = fileName_.find_last_of("/ ");
    std::string last = start == std::string::npos ? fileName_ : fileName_.substr(start + 1);
    if (last.find('.') == std::string::npos) fileName_ += ".mc";
    lineNumber_ = 0;
    line_.clear();
    current_ = nullptr;
    // Read only when it is a regular file, opened without waiting: a FIFO or
    // a device would block or never end, a directory read as empty.
    file_ = support::fopenRegularFile(fileName_.c_str(), "rb");
    if (file_ == nullptr) {
      // Taken right after the failed open, before another call can change errno.
      openError_ = errno;
      return false;
    }
    return true;
  }

  void McCloseInputFile() {
    // May run twice, at the end of run() and in the destructor; the null check and the reset below
    // keep the file from being closed a second time.
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    current_ = nullptr;
    line_.clear();
  }

  // Next line into line_, read whole however long (a long line is never
  // split into two); a line end LF gains a CR.
  char* McGetLine() {
    // The old position points into line_, which is about to change, so it is dropped first and
    // stays null at end of file.
    current_ = nullptr;
    line_.clear();
    if (file_ == nullptr) return nullptr;
    char* text = nullptr;
    size_t capacity = 0;
    ssize_t got = ::getline(&text, &capacity, file_);
    if (got < 0) {
      // getline may have allocated a buffer even when it reports the end or an error, so it is
      // freed on this path too.
      std::free(text);
      return nullptr;
    }
    // Up to the first NUL, as a C text of the line.
    line_.assign(text, std::strlen(text));
    std::free(text);
    ++lineNumber_;
    size_t n = line_.size();
    // "Hello" plus LF becomes "Hello" plus CR LF, while a line that already has both is left
    // alone. The end-of-text test and the stored texts can thus use one line ending for both kinds
    // of file.
    if (n >= 2 && line_[n - 1] == '\n' && line_[n - 2] != '\r') line_.insert(n - 1, 1, '\r');
    current_ = &line_[0];
    return current_;
  }

  static const char* McSkipWhiteSpace(const char* text) {
    for (; *text != '\0'; ++text) {
      if (!isBlankByte(static_cast<unsigned char>(*text))) return text;
    }
    return nullptr;
  }

  // ---- lexer ----
  void McUnGetToken() { returnCurrentToken_ = true; }

  // Turns the raw token into what the caller asked for. The raw kind is kept unchanged, so a token
  // that was put back can first be read as a plain name and then as a keyword.
  int lookUp(bool lookup) {
    unknownKeyword_ = false;
    if (rawToken_ != kName || !lookup) return rawToken_;
    _NAME_ENTRY* keyword = McFindName(keywordNames_, tokenText_.c_str());
    if (keyword == nullptr) {
      // An unknown name is returned as kEnd, with unknownKeyword_ set to tell it from the real end
      // of the file.
      McInputError(true, "expected keyword - %s", tokenText_.c_str());
      unknownKeyword_ = true;
      return kEnd;
    }
    tokenKeyword_ = keyword;
    return static_cast<int>(keyword->value);
  }

  // With lookup true a name must be a keyword; with false it comes back as kName, so values may be
  // spelled like keywords. One token can be put back, and it is looked up again under the new
  // caller's flag.
  int McGetToken(bool lookup) {
    if (returnCurrentToken_) {
      returnCurrentToken_ = false;
      return lookUp(lookup);
    }
    tokenText_.clear();
    tokenValue_ = 0;
    rawToken_ = kEnd;
    for (;;) {
      if (current_ == nullptr || *current_ == '\0') {
        // rawToken_ is still kEnd here, so the end can be put back and read again like any other
        // token.
        if (McGetLine() == nullptr) return lookUp(false);
        // Tested only when a new line is taken: a line starting with a semicolon vanishes, while a
        // semicolon after other tokens yields a kComment token.
        const char* first = McSkipWhiteSpace(line_.c_str());
        if (first != nullptr && *first == ';') {
          current_ = nullptr;  // a comment line
          continue;
        }
      }
      unsigned char c = static_cast<unsigned char>(*current_);
      if (isBlankByte(c)) {
        ++current_;
        continue;
      }
      if (isDigit(c)) {
        while (*current_ != '\0' && isNumberChar(static_cast<unsigned char>(*current_))) {
          tokenText_.push_back(*current_++);
        }
        // The value comes from the leading valid digits, while the text keeps the whole run:
        // "12ab" is one token with value 12.
        McCharToInteger(tokenText_.c_str(), 0, &tokenValue_);
        rawToken_ = kNumber;
        return lookUp(lookup);
      }
      if (iscsymf(c)) {
        while (*current_ != '\0' && iscsym(static_cast<unsigned char>(*current_))) {
          tokenText_.push_back(*current_++);
        }
        rawToken_ = kName;
        return lookUp(lookup);
      }
      ++current_;
      switch (c) {
        case '=':
          rawToken_ = kEquals;
          break;
        case '(':
          rawToken_ = kLeftParen;
          break;
        case ')':
          rawToken_ = kRightParen;
          break;
        case ':':
          rawToken_ = kColon;
          break;
        case '+':
          rawToken_ = kPlus;
          break;
        case ';': {
          // The comment is the rest of the line without its line end. Clearing current_ afterwards
          // makes the next token start on a new line.
          const char* end = current_ + std::strlen(current_);
          while (end > current_ && (end[-1] == '\n' || end[-1] == '\r')) --end;
          tokenText_.assign(current_, static_cast<size_t>(end - current_));
          current_ = nullptr;
          rawToken_ = kComment;
          return lookUp(lookup);
        }
        default:
          // A stray character is reported and skipped without ending the parse.
          McInputError(true, "invalid character '%c'", c);
          continue;
      }
      tokenText_.assign(1, static_cast<char>(c));
      return lookUp(lookup);
    }
  }

  // ---- parser ----
  bool McParseFile() {
    // A file that cannot be opened is described once by its owner
    // (getOpenError), not as a problem of its content.
    if (!McOpenInputFile()) return false;
    // Each pass handles one statement. A false result from a statement ends the parse, but
    // messages already linked into the list remain.
    for (;;) {
      int token = McGetToken(true);
      switch (token) {
        // An unknown keyword at this level also arrives as kEnd, already reported by lookUp, and
        // stops the reading here.
        case kEnd:
          return true;
        case kMessageIdTypedef: {
          if (!expectEquals(token)) return false;
          if (McGetToken(false) != kName) {
            McInputError(true, "Symbol name must follow %s=", keywordName(token));
            return false;
          }
          messageIdTypeName_ = tokenText_;
          break;
        }
        case kSeverityNames:
        case kFacilityNames:
        case kLanguageNames: {
          if (!expectEquals(token)) return false;
          if (McGetToken(false) != kLeftParen) {
            McInputError(true, "Left parenthesis name must follow %s=", keywordName(token));
            return false;
          }
          // The limits match the id layout: severities have 2 bits (up to 3) and facilities 12
          // bits (up to 0xFFF). Languages are not part of the id, and they alone require a file
          // name after the number.
          bool ok = token == kSeverityNames   ? McParseNameList(severityNames_, false, 3)
                    : token == kFacilityNames ? McParseNameList(facilityNames_, false, 0xFFF)
                                              : McParseNameList(languageNames_, true, 0xFFFF);
          if (!ok) return false;
          break;
        }
        case kMessageId:
          // Put back so that McParseMessageDefinition sees the keyword itself and can count it as
          // the first MessageId.
          McUnGetToken();
          if (!McParseMessageDefinition()) return false;
          break;
        default:
          McInputError(true, "Invalid message file token - '%s'", tokenText_.c_str());
          return false;
      }
    }
  }

  bool expectEquals(int keyword) {
    if (McGetToken(false) == kEquals) return true;
    McInputError(true, "Equal sign must follow %s", keywordName(keyword));
    return false;
  }

  // Reads entries up to the closing parenthesis. For "(Fatal=0x3:STATUS_FATAL)" it adds the name
  // Fatal with value 3 and data STATUS_FATAL. Between entries, tokens that are not names, such as
  // comments, are skipped.
  bool McParseNameList(_NAME_ENTRY*& table, bool colonRequired, uint32_t maximum) {
    for (;;) {
      int token = McGetToken(false);
      if (token == kEnd) return false;
      if (token == kRightParen) return true;
      if (token != kName) continue;
      // Copied because the next McGetToken overwrites tokenText_.
      std::string name = tokenText_;
      if (McGetToken(false) != kEquals) {
        McInputError(true, "Equal sign name must follow %s", name.c_str());
        return false;
      }
      if (McGetToken(false) != kNumber) {
        McInputError(true, "Number must follow %s=", name.c_str());
        return false;
      }
      uint32_t value = tokenValue_;
      if (value > maximum) {
        McInputError(true, "Value is too large (> %lx)", static_cast<unsigned long>(maximum));
        return false;
      }
      std::string data;
      bool hasData = false;
      if (McGetToken(false) == kColon) {
        if (McGetToken(false) != kName) {
          McInputError(true, "File name must follow =%ld:", static_cast<long>(value));
          return false;
        }
        data = tokenText_;
        hasData = true;
      } else {
        if (colonRequired) {
          McInputError(true, "Colon must follow =%ld", static_cast<long>(value));
          return false;
        }
        // Without a colon, the token just read is already the next name or the closing
        // parenthesis.
        McUnGetToken();
      }
      McAddName(table, name.c_str(), value, hasData ? data.c_str() : nullptr);
    }
  }

  // The name must already be in the table, so a name list has to come before the messages that use
  // it. On failure the result is left as it was, which keeps the current severity or facility.
  bool McParseName(_NAME_ENTRY* table, int keyword, _NAME_ENTRY** result) {
    if (McGetToken(false) != kName) {
      McInputError(true, "Missing name after %s=", keywordName(keyword));
      return false;
    }
    _NAME_ENTRY* entry = McFindName(table, tokenText_.c_str());
    if (entry == nullptr) {
      McInputError(true, "Invalid name - %s", tokenText_.c_str());
      return false;
    }
    *result = entry;
    return true;
  }

  bool McParseMessageDefinition() {
    auto* message = static_cast<_MESSAGE_INFO*>(pool_.alloc(sizeof(_MESSAGE_INFO)));
    bool seenMessageId = false;
    uint32_t number = 0;
    // Header statements may come in any order after MessageId, and the first Language ends them.
    // Because the id is built after this loop, a Severity or Facility below the MessageId still
    // applies to this message.
    for (bool header = true; header;) {
      int token = McGetToken(true);
      switch (token) {
        case kEnd:
          return false;
        case kMessageId: {
          // A second MessageId before any Language means the previous message has no text.
          if (seenMessageId) {
            McInputError(true, "%s", "Invalid message definition - text missing.");
            return false;
          }
          seenMessageId = true;
          if (!expectEquals(token)) return false;
          int next = McGetToken(false);
          if (next == kNumber) {
            message->idKind = 2;
            number = tokenValue_;
          } else if (next == kPlus) {
            if (McGetToken(false) != kNumber) {
              McInputError(true, "Number must follow %s=+", keywordName(token));
              return false;
            }
            message->idKind = 1;
            number = tokenValue_;
          } else {
            // Nothing usable as a number followed the equal sign, so the token belongs to the next
            // statement and is read again as a keyword.
            message->idKind = 0;
            McUnGetToken();
          }
          break;
        }
        case kSeverity:
          if (!expectEquals(token) || !McParseName(severityNames_, token, &currentSeverity_)) {
            return false;
          }
          break;
        case kFacility:
          if (!expectEquals(token) || !McParseName(facilityNames_, token, &currentFacility_)) {
            return false;
          }
          break;
        case kSymbolicName:
          if (!expectEquals(token)) return false;
          if (McGetToken(false) != kName) {
            McInputError(true, "Symbol name must follow %s=+", keywordName(token));
            return false;
          }
          message->symbolicName = pool_.makeString(tokenText_);
          break;
        case kLanguage:
          // Left for McParseMessageText, which expects to read the Language keyword itself.
          McUnGetToken();
          header = false;
          break;
        case kComment:
          message->comment = pool_.makeString(tokenText_);
          break;
        default:
          McInputError(true, "Invalid message definition token - '%s'", tokenText_.c_str());
          return false;
      }
    }

    // With a last code of 0, an empty MessageId gives 1; a following "+5" gives 6, and a plain 100
    // gives 100. Each facility counts separately.
    uint32_t lastCode = currentFacility_->lastCode;
    uint32_t code = message->idKind == 0   ? lastCode + 1
                    : message->idKind == 1 ? lastCode + number
                                           : number;
    if (code > kMaxCode) {
      McInputError(true, "Message Id value (%lx) too large", static_cast<unsigned long>(code));
      return false;
    }
    // Code 5 with severity 3 and facility 2 gives 0xC0020005.
    message->id = code | ((currentSeverity_->value & 0x3u) << 30) |
                  ((currentFacility_->value & 0xFFFu) << 16);

    // The message is linked and the last code advanced only after its text was read, so a failed
    // definition leaves no trace in the list.
    if (!McParseMessageText(message)) return false;

    // One warning is given for each earlier message with the same id, so a third copy brings two.
    // The message is stored all the same, but lookups find the first.
    for (_MESSAGE_INFO* earlier = messages_; earlier != nullptr; earlier = earlier->next) {
      if (earlier->id == message->id) {
        McInputError(false, "Duplicate message ID - 0x%lx",
                     static_cast<unsigned long>(message->id));
      }
    }
    if (lastMessage_ == nullptr) {
      messages_ = message;
    } else {
      lastMessage_->next = message;
    }
    lastMessage_ = message;
    currentFacility_->lastCode = code;
    return true;
  }

  // Reads one or more Language sections and appends a text block for each, in file order. Returns
  // at the first token that does not open another section.
  bool McParseMessageText(_MESSAGE_INFO* message) {
    _MESSAGE_TEXT* lastText = nullptr;
    for (;;) {
      int token = McGetToken(true);
      if (token != kLanguage) {
        // A name that is no keyword was reported and is skipped; anything else
        // belongs to the top level.
        if (!(token == kEnd && unknownKeyword_)) McUnGetToken();
        return true;
      }
      if (!expectEquals(token)) return false;
      _NAME_ENTRY* language = nullptr;
      if (!McParseName(languageNames_, token, &language)) return false;
      current_ = nullptr;  // the rest of the Language line is not text

      size_t length = 0;
      for (;;) {
        // Lines are taken directly, not through the lexer, so semicolons, keywords and blanks
        // inside a text are kept as they stand.
        char* line = McGetLine();
        if (line == nullptr) break;
        // A line holding just a dot ends the text; the end of the file does so as well.
        if (std::strcmp(line, ".\r\n") == 0) break;
        // Catches a missing dot before the next message is swallowed as text. It also means that
        // no text line may begin with either of these words and an equal sign, in any case.
        if (strncasecmp(line, "LanguageId=", 11) == 0 || strncasecmp(line, "MessageId=", 10) == 0) {
          McInputError(true, "%s", "Unterminated message definition");
          return false;
        }
        size_t n = std::strlen(line);
        // Line ends count towards the limit. The buffer has one byte more than the limit, so a
        // text of exactly 8192 bytes still has room for its terminator.
        if (length + n > kMaxMessageText) {
          McInputError(true, "Message text too long - > %ld", static_cast<long>(kMaxMessageText));
          return false;
        }
        std::memcpy(textBuffer_ + length, line, n);
        length += n;
      }
      current_ = nullptr;
      textBuffer_[length] = '\0';
      // An empty section gets a substitute text: with the symbolic name MY_ID it becomes "MY_ID"
      // plus CR LF, length 7.
      if (length == 0) {
        if (message->symbolicName != nullptr) {
          length = static_cast<size_t>(
              std::snprintf(textBuffer_, sizeof(textBuffer_), "%s\r\n", message->symbolicName));
        } else {
          length = static_cast<size_t>(std::snprintf(textBuffer_, sizeof(textBuffer_),
                                                     "No symbolic name defined for0x%08lXL\r\n",
                                                     static_cast<unsigned long>(message->id)));
        }
        // snprintf returns the length it would have needed, which a very long symbolic name can
        // push past the buffer; the copy below must not read that far.
        if (length >= sizeof(textBuffer_)) length = sizeof(textBuffer_) - 1;
      }
      auto* text = static_cast<_MESSAGE_TEXT*>(pool_.alloc(sizeof(_MESSAGE_TEXT)));
      text->languageId = static_cast<int32_t>(language->value);
      text->length = static_cast<int32_t>(length);
      text->text = pool_.makeString(textBuffer_, length);
      if (lastText == nullptr) {
        message->texts = text;
      } else {
        lastText->next = text;
      }
      lastText = text;
    }
  }

  McPool& pool_;
  std::string fileName_;
  std::FILE* file_ = nullptr;
  int openError_ = 0;
  std::vector<McProblem> problems_;
  size_t problemCount_ = 0;
  int lineNumber_ = 0;
  std::string line_;  // the current line, with the CR the line-end rule may add
  // Points into line_ and is valid only until that string changes. Null makes the lexer fetch a
  // new line.
  char* current_ = nullptr;
  int rawToken_ = kEnd;
  std::string tokenText_;
  uint32_t tokenValue_ = 0;
  _NAME_ENTRY* tokenKeyword_ = nullptr;
  bool returnCurrentToken_ = false;
  bool unknownKeyword_ = false;
  _NAME_ENTRY* keywordNames_ = nullptr;
  _NAME_ENTRY* severityNames_ = nullptr;
  _NAME_ENTRY* facilityNames_ = nullptr;
  _NAME_ENTRY* languageNames_ = nullptr;
  _NAME_ENTRY* currentSeverity_ = nullptr;
  _NAME_ENTRY* currentFacility_ = nullptr;
  _MESSAGE_INFO* messages_ = nullptr;
  _MESSAGE_INFO* lastMessage_ = nullptr;
  char textBuffer_[kMaxMessageText + 1] = {};
  std::string messageIdTypeName_;
};

}  // namespace

Mutex& MsgCompFileParser::classLock() {
  // Never destroyed: parsers deleted by the loggers' exit teardown still
  // count themselves out.
  static Mutex* lock = new Mutex;
  return *lock;
}

// The pool is created before the count goes up, so a failed allocation leaves the counter
// unchanged.
MsgCompFileParser::MsgCompFileParser() : _pool(new McPool) {
  Guard<Mutex> lock(classLock());
  ++_classCounter;
}

MsgCompFileParser::~MsgCompFileParser() {
  {
    // The lock covers only the counter; freeing the pool, which touches this parser alone, happens
    // outside it.
    Guard<Mutex> lock(classLock());
    --_classCounter;
  }
  delete _pool;
}

int MsgCompFileParser::getClassCounter() {
  Guard<Mutex> lock(classLock());
  return _classCounter;
}

void MsgCompFileParser::init(const QMX_String& messageFileName, const QMX_String& headerFilePath) {
  _messageFileName = messageFileName;
  _headerFilePath = headerFilePath;
}

bool MsgCompFileParser::parse() {
  McReader reader(*_pool, std::string(_messageFileName.c_str()));
  // The result is not needed: messages read before a failure are still taken over below, and the
  // problems tell what went wrong.
  reader.run();
  _openError.clear();
  _openErrno = reader.openError();
  _problems.clear();
  _problems.swap(reader.problems());
  // With 25 problems, 20 are kept and one extra line, marked as a warning, says that 5 more were
  // not shown.
  if (reader.problemCount() > _problems.size()) {
    _problems.push_back(McProblem{
        false, reader.fileName() + ": " + std::to_string(reader.problemCount() - _problems.size()) +
                   " more problems not shown"});
  }
  if (reader.openError() != 0) {
    std::string text = "Unable to open message file " + reader.fileName() +
                       " for input: " + support::regularFileError(reader.openError());
    _openError = text.c_str();
  }
  bool any = false;
  for (_MESSAGE_INFO* message = reader.messages(); message != nullptr; message = message->next) {
    // Only the pointer is stored. The record stays in the pool, so it remains valid after the
    // reader is gone.
    _messages.push_back(message);
    any = true;
  }
  return any;
}

// Searches from the front in file order, so the first of several duplicates wins. The cost grows
// with the number of messages, and the result is a pointer into the pool or the constant default.
const char* MsgCompFileParser::getMessageString(uint32_t id) const {
  for (unsigned i = 0; i < _messages.size(); ++i) {
    const _MESSAGE_INFO* message = _messages[i];
    if (message->id == id && message->texts != nullptr) return message->texts->text;
  }
  return _DEFAULTMSGSTRING;
}

}  // namespace logger
}  // namespace qmx
