// Lexer, grammar and include handling of the configuration-file reader.
// One parser fills one NoxCfile; used by one thread at a time.
#pragma once

#include <cstdio>
#include <string>

#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/containers/NoxPtrList.h"

namespace qmx {
namespace nox {

// One open input file.
struct NoxCfileSource {
  FILE* fp = nullptr;
  std::string name;          // as requested
  std::string path;          // as found
  char* poolName = nullptr;  // pool copy of `name`, recorded in tokens
  unsigned line = 1;
  int depth = 0;  // brace depth at which the file was included
  int pushback[4] = {};
  int npush = 0;
  bool include_block = false;  // inside a CFILE_INCLUDES group
};

struct LexToken {
  enum Kind { Word = 0, Terminator = 1, Open = 2, Close = 3, End = 4 };
  int kind = End;
  char* text = nullptr;  // pool copy; words and quoted strings only
  const char* file = nullptr;
  unsigned line = 0;
};

class NoxCfileParser {
 public:
  static constexpr int kMaxGroupDepth = 1000;
  static constexpr int kMaxIncludeDepth = 64;

  // A null envName means "cfile_path"; a null reporter the shared default.
  NoxCfileParser(NoxCfile* cfile, const char* envName, int searchType, NoxCfileReporter* reporter);
  ~NoxCfileParser();
  NoxCfileParser(const NoxCfileParser&) = delete;
  NoxCfileParser& operator=(const NoxCfileParser&) = delete;

  // Reads the current file (opening `fileName` first when none is open) and
  // its includes into the tree. In scan mode returns 1 as soon as a
  // top-level item is complete, leaving the file open. 0 only when no file
  // is open and `fileName` cannot be opened.
  int ReadFile(const char* fileName, int scan);
  int GetLexToken(LexToken& token);
  // 1 when the file was opened and became current.
  int PushFile(const char* fileName, int depth, const char* includingFile, unsigned line);
  void PopFile();
  // Copies the open files' names into the tree's pool again (after the pool
  // was released between scans).
  void RefreshPoolNames();

  std::string env_name;
  int search_type;
  NoxCfileReporter* reporter;
  NoxCfile* cfile;
  NoxCfileSource* current = nullptr;
  NoxPtrList includes;  // suspended including files, most recent first
  std::string buf;      // token text

 private:
  int getch();
  void unget(int c);
  void escape();
  void error(NoxCfileError type, const char* file, unsigned line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void closeGroup();

  int depth_ = 0;
  int phantom_ = 0;  // levels opened past kMaxGroupDepth (no token)
  NoxCfileToken* group_;
};

}  // namespace nox
}  // namespace qmx
