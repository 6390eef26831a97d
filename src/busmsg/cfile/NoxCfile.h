// Configuration files of the bus runtime: small text files of named values
// and named groups, read into a tree of tokens, searched, read as typed
// values, edited and written back.
//
//   # comment
//   name value;              a value (',' and ';' both end it)
//   value;                   a value without a name
//   group [value] { ... }    a group; "{ ... }" alone is an unnamed group
//   CFILE_INCLUDE file;      reads another file in place (also any name
//   CFILE_INCLUDES { a; b; } starting with CFILE_INCLUDE, and each line of
//                            a CFILE_INCLUDES group)
//
// Words end at blanks, tabs, newlines, ',', ';', '{', '}' and '"'; quoted
// strings may hold all of them. Backslash escapes: \n, \t, up to four octal
// digits, backslash-newline continues the line (skipping the indentation
// that follows), anything else stands for itself.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qmx {
namespace nox {

class NoxCfile;
class NoxCfileParser;
class NoxPtrList;

enum NoxCfileError {
  NoxCfile_FileNotFound = 0,
  NoxCfile_MissingSemicolon = 1,
  NoxCfile_ExtraCloseBrace = 2,
  NoxCfile_MissingCloseBraces = 3,
  NoxCfile_UnclosedQuote = 5,
  // Groups or includes nested past the parser's limits.
  NoxCfile_NestedTooDeep = 6
};

enum NoxCfileInfo { NoxCfile_FileOpened = 0, NoxCfile_FileClosed = 1 };

enum NoxCfileTokenType { NoxCfile_Integer = 1, NoxCfile_Float = 3, NoxCfile_Text = 4 };

// Search modes of the file lookup; add NOX_CFILE_LITERAL_LIST to make the
// variable name itself the directory list.
enum NoxCfileSearchType {
  NoxCfile_SearchAll = 0,
  NoxCfile_SearchReverse = 1,
  NoxCfile_SearchFirst = 2,
  NoxCfile_SearchButFirst = 3
};
constexpr int NOX_CFILE_LITERAL_LIST = 256;

// Kinds of NoxCfileToken::GetChildValues.
enum NoxCfileValueKind {
  NOX_CFILE_BOOLEAN = 0,  // char*
  NOX_CFILE_INT = 1,      // int*
  NOX_CFILE_FLOAT = 2,    // float*
  NOX_CFILE_DOUBLE = 3,   // double*
  NOX_CFILE_STRING = 4,   // char**: set to the value when null, else copied into the buffer
  NOX_CFILE_STRENV = 5,   // as NOX_CFILE_STRING with environment references expanded
  NOX_CFILE_TOKEN = 6     // NoxCfileToken**
};

// Ends an argument list of GetChildValues (a null name ends it too).
inline const char* const NOX_CFILE_END = reinterpret_cast<const char*>(static_cast<intptr_t>(-1));

// Where parse errors and file notices go. The default Error prints
// "%s line %d:  %s\n" through NoxOutput.Err; the default Info does nothing.
class NoxCfileReporter {
 public:
  virtual ~NoxCfileReporter() = default;
  virtual void Error(NoxCfileError type, const char* message, const char* file, unsigned line);
  virtual void Info(NoxCfileInfo type, const char* name, const char* path);

  // The shared default reporter.
  static NoxCfileReporter* Default();
};

class NoxCfileToken {
 public:
  explicit NoxCfileToken(NoxCfile* cfile) : cfile(cfile) {}
  // Destroys the children (strings stay in the pool).
  virtual ~NoxCfileToken();
  NoxCfileToken(const NoxCfileToken&) = delete;
  NoxCfileToken& operator=(const NoxCfileToken&) = delete;

  // Depth-first search by path "a/b"; children without a name are searched
  // through transparently. Null path: null; empty path: this token.
  NoxCfileToken* Find(const char* path);
  int Match(const char* name) const;

  // Typed reads of the value; 1 on success, 0 (output unchanged) otherwise.
  int GetValueBoolean(char& out) const;  // T/t/Y/y -> 1, F/f/N/n -> 0
  int GetValueInt(int& out) const;       // C literal: 0x hex, 0 octal, decimal
  int GetValueFloat(float& out) const;
  int GetValueDouble(double& out) const;
  // The value with $NAME / $$ expanded (a pool copy when it changed); null
  // without a value.
  char* GetValueStrEnv();
  int GetType() const;
  // Triples of (child name, NoxCfileValueKind, destination), ended by a null
  // name or NOX_CFILE_END. A missing child leaves its destination alone.
  void GetChildValues(const char* name, ...);

  void SetName(const char* text);
  void SetValueStr(const char* text);
  void SetFile(const char* fileName, unsigned lineNumber);
  // Keeps the given pointers (pool strings) as they are.
  NoxCfileToken* AddChildNoCopy(char* name, char* value, char* fileName, unsigned lineNumber);
  NoxCfileToken* AddChild(const char* name, const char* value);
  // Null for a token without a parent.
  NoxCfileToken* AddSibling(const char* name, const char* value);
  // Unlinks from the parent and destroys (nothing for the root).
  void Delete();
  void DeleteChild(NoxCfileToken* child);
  void DeleteAllChildren();

  // Writes the token and its children; 1 on success, 0 when a write failed.
  int Write(FILE* fp, int indent) const;
  static int WriteStr(FILE* fp, int indent, const char* text);
  static int WriteIndent(FILE* fp, int columns);

  // Each formats into a per-thread buffer of its own that the next call
  // overwrites.
  static const char* StrFromBoolean(char value);
  static const char* StrFromInt(int value);
  static const char* StrFromDouble(double value);

  NoxCfile* cfile;
  char* name = nullptr;
  char* value = nullptr;
  char* file = nullptr;
  unsigned line = 0;
  int count = 0;
  NoxCfileToken* parent = nullptr;
  NoxCfileToken* first = nullptr;
  NoxCfileToken* last = nullptr;
  NoxCfileToken* next = nullptr;
  NoxCfileToken* prev = nullptr;

 private:
  void unlinkChild(NoxCfileToken* child);
};

class NoxCfile : public NoxCfileToken {
 public:
  static constexpr int kPoolBlock = 8180;

  NoxCfile();
  ~NoxCfile() override;

  void Initialize();
  void CleanUp();
  // Pool copy of `text`, or null for null.
  char* CopyString(const char* text);

  // Each returns 1, or 0 when the top file cannot be found or opened. Syntax
  // errors are reported and do not make the read fail.
  int ReadCfile(const char* fileName);                             // along $cfile_path
  int ReadFile(const char* fileName, NoxCfileReporter* reporter);  // exactly that file
  int ReadUseEnvPath(const char* fileName, const char* envName, int searchType,
                     NoxCfileReporter* reporter);

  // Read one top-level item at a time.
  int ScanFile(const char* fileName, NoxCfileReporter* reporter);
  int ScanGroup();

  // Write the tree; 1 on success, 0 on failure. Files are written to
  // "<target>.tmp" and renamed over the target.
  int WriteFile(const char* target);
  int WriteUseEnvPath(const char* fileName, const char* envName, int searchType);

  int32_t pool_left = 0;
  char* pool_next = nullptr;
  NoxPtrList* pool_blocks = nullptr;
  NoxCfileParser* scanner = nullptr;
};

// The per-directory function WriteUseEnvPath hands to the path search:
// writes the tree (context) to `path` and stops the search.
int WriteFirstPath(const char* path, void* context);

}  // namespace nox
}  // namespace qmx
