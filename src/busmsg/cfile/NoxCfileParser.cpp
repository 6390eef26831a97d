#include "busmsg/cfile/NoxCfileParser.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "busmsg/runtime/NoxPort.h"
#include "foundation/Plat/RegularFile.h"

namespace qmx {
namespace nox {

NoxCfileParser::NoxCfileParser(NoxCfile* cf, const char* envName, int searchType,
                               NoxCfileReporter* rep)
    : env_name(envName ? envName : "cfile_path"),
      search_type(searchType),
      reporter(rep ? rep : NoxCfileReporter::Default()),
      cfile(cf),
      group_(cf) {}

NoxCfileParser::~NoxCfileParser() {
  while (current) {
    if (current->fp) fclose(current->fp);
    delete current;
    current =
        includes.NumItems() > 0 ? static_cast<NoxCfileSource*>(includes.DeleteItem(0)) : nullptr;
  }
}

void NoxCfileParser::error(NoxCfileError type, const char* file, unsigned line, const char* format,
                           ...) {
  va_list ap;
  va_start(ap, format);
  char small[256];
  std::string text;
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n >= static_cast<int>(sizeof small)) {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&text[0], text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
  } else if (n >= 0) {
    text = small;
  }
  va_end(ap);
  reporter->Error(type, text.c_str(), file, line);
}

int NoxCfileParser::getch() {
  if (current->npush > 0) return current->pushback[--current->npush];
  return getc(current->fp);
}

void NoxCfileParser::unget(int c) {
  if (c != EOF && current->npush < 4) current->pushback[current->npush++] = c;
}

// Resolves the character after a backslash into `buf`.
void NoxCfileParser::escape() {
  int c = getch();
  if (c == EOF) return;
  if (c == 'n') {
    buf += '\n';
  } else if (c == 't') {
    buf += '\t';
  } else if (c >= '0' && c <= '7') {
    int v = c - '0';
    for (int i = 0; i < 3; ++i) {
      int d = getch();
      if (d >= '0' && d <= '7') {
        v = v * 8 + (d - '0');
      } else {
        unget(d);
        break;
      }
    }
    buf += static_cast<char>(v & 0xff);
  } else if (c == '\n') {
    ++current->line;
    int d;
    while ((d = getch()) == ' ' || d == '\t') {
    }
    unget(d);
  } else {
    buf += static_cast<char>(c);
  }
}

static bool endsWord(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ',' || c == ';' || c == '{' || c == '}' ||
         c == '"';
}

int NoxCfileParser::GetLexToken(LexToken& t) {
  t = LexToken();
  for (;;) {
    int c = getch();
    t.file = current->poolName;
    if (c == EOF) {
      t.kind = LexToken::End;
      t.line = current->line;
      return t.kind;
    }
    if (c == ' ' || c == '\t') continue;
    if (c == '\n') {
      ++current->line;
      continue;
    }
    if (c == '#') {
      while ((c = getch()) != EOF && c != '\n') {
      }
      if (c == '\n') ++current->line;
      continue;
    }
    if (c == ',' || c == ';' || c == '{' || c == '}') {
      t.kind = c == '{' ? LexToken::Open : c == '}' ? LexToken::Close : LexToken::Terminator;
      t.line = current->line;
      return t.kind;
    }
    buf.clear();
    if (c == '"') {
      unsigned start = current->line;
      for (;;) {
        c = getch();
        if (c == EOF) {
          error(NoxCfile_UnclosedQuote, current->poolName, start, "Unclosed quote");
          break;
        }
        if (c == '"') break;
        if (c == '\\') {
          escape();
          continue;
        }
        if (c == '\n') ++current->line;
        buf += static_cast<char>(c);
      }
    } else {
      for (;;) {
        if (c == '\\')
          escape();
        else
          buf += static_cast<char>(c);
        c = getch();
        if (c == EOF) break;
        if (endsWord(c)) {
          unget(c);
          break;
        }
      }
    }
    t.kind = LexToken::Word;
    t.text = cfile->CopyString(buf.c_str());
    t.line = current->line;
    return t.kind;
  }
}

int NoxCfileParser::PushFile(const char* fileName, int depth, const char* includingFile,
                             unsigned line) {
  if (!fileName) return 0;
  if (current && includes.NumItems() + 1 >= kMaxIncludeDepth) {
    error(NoxCfile_NestedTooDeep, includingFile, line,
          "Can't include %s: files nested deeper than %d.", fileName, kMaxIncludeDepth);
    return 0;
  }
  char* found = nullptr;
  int ok = path_do(fileName, env_name.c_str(), search_type, path_do_access, R_OK, &found);
  if (!ok) {
    free(found);
    // Where it was looked for: a name that starts at a root or at "./" is
    // taken as it stands; any other is looked for in the directories of the
    // variable env_name names, in those env_name lists itself (a literal
    // list), or, when there are none, in the working directory.
    std::string where;
    if (fileName[0] != '/' && strncmp(fileName, "./", 2) != 0) {
      if (env_name.empty())
        where = " in the working directory";
      else if (search_type & NOX_CFILE_LITERAL_LIST)
        where = " in directories " + env_name;
      else
        where = " in $" + env_name + " directories";
    }
    error(NoxCfile_FileNotFound, includingFile ? includingFile : fileName, includingFile ? line : 0,
          "Can't find readable %s%s.", fileName, where.c_str());
    return 0;
  }
  // The top file and every include must be regular files: a FIFO would block
  // the open or the reader, a device (/dev/zero) feed it without end, and a
  // directory read as an empty file. Those are refused with a report; a
  // regular file that still cannot be opened is skipped without one.
  FILE* fp = found ? support::fopenRegularFile(found, "r") : nullptr;
  if (!fp) {
    int err = errno;
    if (found && (err == EISDIR || err == EINVAL))
      error(NoxCfile_FileNotFound, includingFile ? includingFile : fileName,
            includingFile ? line : 0, "Can't read %s: %s.", found, support::regularFileError(err));
    free(found);
    return 0;
  }
  if (current) includes.InsertItem(0, current);
  NoxCfileSource* s = new NoxCfileSource;
  s->fp = fp;
  s->name = fileName;
  s->path = found;
  s->poolName = cfile->CopyString(fileName);
  s->depth = depth;
  free(found);
  current = s;
  reporter->Info(NoxCfile_FileOpened, s->name.c_str(), s->path.c_str());
  return 1;
}

void NoxCfileParser::PopFile() {
  if (!current) return;
  reporter->Info(NoxCfile_FileClosed, current->name.c_str(), current->path.c_str());
  if (current->fp) fclose(current->fp);
  delete current;
  current =
      includes.NumItems() > 0 ? static_cast<NoxCfileSource*>(includes.DeleteItem(0)) : nullptr;
}

void NoxCfileParser::RefreshPoolNames() {
  if (current) current->poolName = cfile->CopyString(current->name.c_str());
  for (int i = 0; i < includes.NumItems(); ++i) {
    NoxCfileSource* s = static_cast<NoxCfileSource*>(includes.GetItem(i));
    s->poolName = cfile->CopyString(s->name.c_str());
  }
}

void NoxCfileParser::closeGroup() {
  --depth_;
  if (phantom_ > 0)
    --phantom_;
  else if (group_ != cfile)
    group_ = group_->parent;
}

int NoxCfileParser::ReadFile(const char* fileName, int scan) {
  if (!current && !PushFile(fileName, 0, nullptr, 0)) return 0;
  struct Word {
    char* text;
    const char* file;
    unsigned line;
  } words[2] = {};
  int n = 0;
  for (;;) {
    LexToken t;
    GetLexToken(t);
    switch (t.kind) {
      case LexToken::Word:
        if (n == 2) {
          error(NoxCfile_MissingSemicolon, t.file, t.line, "Missing semi-colon");
          n = 0;
        } else {
          words[n++] = {t.text, t.file, t.line};
        }
        break;

      case LexToken::Terminator: {
        if (n == 0) break;
        char* name = n == 2 ? words[0].text : nullptr;
        char* value = n == 2 ? words[1].text : words[0].text;
        n = 0;
        if (current->include_block || (name && strncmp(name, "CFILE_INCLUDE", 13) == 0)) {
          PushFile(value, depth_, current->poolName, t.line);
          break;
        }
        group_->AddChildNoCopy(name, value, const_cast<char*>(words[0].file), words[0].line);
        if (scan && depth_ == 0) return 1;
        break;
      }

      case LexToken::Open: {
        char* name = n >= 1 ? words[0].text : nullptr;
        char* value = n == 2 ? words[1].text : nullptr;
        const char* file = n ? words[0].file : t.file;
        unsigned line = n ? words[0].line : t.line;
        n = 0;
        if (name && strcmp(name, "CFILE_INCLUDES") == 0) {
          current->include_block = true;
          break;
        }
        if (!name && !value && group_ == cfile &&
            (depth_ == 0 || (depth_ == 1 && includes.NumItems() > 0))) {
          ++depth_;  // a brace pair wrapping a whole file
          break;
        }
        if (depth_ >= kMaxGroupDepth || phantom_ > 0) {
          if (phantom_ == 0)
            error(NoxCfile_NestedTooDeep, t.file, t.line, "Groups nested deeper than %d",
                  kMaxGroupDepth);
          ++phantom_;
          ++depth_;
          break;
        }
        group_ = group_->AddChildNoCopy(name, value, const_cast<char*>(file), line);
        ++depth_;
        break;
      }

      case LexToken::Close:
        if (n > 0) {
          error(NoxCfile_MissingSemicolon, t.file, t.line, "Missing semi-colon");
          n = 0;
          break;
        }
        if (current->include_block) {
          current->include_block = false;
          break;
        }
        if (depth_ == 0) {
          error(NoxCfile_ExtraCloseBrace, t.file, t.line, "Extra close brace");
          break;
        }
        closeGroup();
        if (scan && depth_ == 0) return 1;
        break;

      case LexToken::End:
      default: {
        bool hadWords = n > 0;
        if (hadWords) {
          error(NoxCfile_MissingSemicolon, t.file, t.line, "Missing semi-colon");
          n = 0;
        }
        int missing = depth_ - current->depth;
        if (missing > 0) {
          if (!hadWords)
            error(NoxCfile_MissingCloseBraces, t.file, t.line > 1 ? t.line - 1 : t.line,
                  "Missing %d close brace%s", missing, missing == 1 ? "" : "s");
          while (depth_ > current->depth) closeGroup();
        }
        PopFile();
        if (!current) return 1;
        break;
      }
    }
  }
}

}  // namespace nox
}  // namespace qmx
