#include "busmsg/cfile/NoxCfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "busmsg/cfile/NoxCfileParser.h"
#include "busmsg/containers/NoxPtrList.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"
#include "busmsg/runtime/NoxStr.h"
#include "foundation/Plat/LogFile.h"

namespace qmx {
namespace nox {

// --- reporter ---------------------------------------------------------------

void NoxCfileReporter::Error(NoxCfileError, const char* message, const char* file, unsigned line) {
  NoxOutput.Err("%s line %d:  %s\n", file ? file : "", static_cast<int>(line),
                message ? message : "");
}

void NoxCfileReporter::Info(NoxCfileInfo, const char*, const char*) {}

NoxCfileReporter* NoxCfileReporter::Default() {
  // Stateless, so one instance serves every parser for the whole process.
  static NoxCfileReporter instance;
  return &instance;
}

// --- tokens -----------------------------------------------------------------

NoxCfileToken::~NoxCfileToken() { DeleteAllChildren(); }

NoxCfileToken* NoxCfileToken::Find(const char* path) {
  if (!path) return nullptr;
  if (!*path) return this;
  const char* slash = strchr(path, '/');
  size_t headLen = slash ? static_cast<size_t>(slash - path) : 0;
  for (NoxCfileToken* c = first; c; c = c->next) {
    if (!c->name || !*c->name) {
      if (NoxCfileToken* hit = c->Find(path)) return hit;
      continue;
    }
    if (strcmp(c->name, path) == 0) return c;
    if (slash && strncmp(c->name, path, headLen) == 0 && c->name[headLen] == '\0') {
      if (NoxCfileToken* hit = c->Find(slash + 1)) return hit;
    }
  }
  return nullptr;
}

int NoxCfileToken::Match(const char* n) const {
  return (name && n && strcmp(name, n) == 0) ? 1 : 0;
}

int NoxCfileToken::GetValueBoolean(char& out) const {
  if (!value) return 0;
  switch (value[0]) {
    case 'T':
    case 't':
    case 'Y':
    case 'y':
      out = 1;
      return 1;
    case 'F':
    case 'f':
    case 'N':
    case 'n':
      out = 0;
      return 1;
    default:
      return 0;
  }
}

int NoxCfileToken::GetValueInt(int& out) const {
  if (!value) return 0;
  char* end = nullptr;
  errno = 0;
  long v = strtol(value, &end, 0);
  if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
  out = static_cast<int>(v);
  return 1;
}

int NoxCfileToken::GetValueDouble(double& out) const {
  if (!value) return 0;
  char* end = nullptr;
  double v = strtod(value, &end);
  if (*end != '\0') return 0;
  out = v;
  return 1;
}

int NoxCfileToken::GetValueFloat(float& out) const {
  double d;
  if (!GetValueDouble(d)) return 0;
  out = static_cast<float>(d);
  return 1;
}

int NoxCfileToken::GetType() const {
  int i;
  double d;
  if (GetValueInt(i)) return NoxCfile_Integer;
  if (GetValueDouble(d)) return NoxCfile_Float;
  return NoxCfile_Text;
}

char* NoxCfileToken::GetValueStrEnv() {
  if (!value) return nullptr;
  // Expansions beyond the usual work area get a larger one, as large as they
  // need, rather than being written past it or cut short.
  size_t size = 10000;
  char stackArea[10000];
  char* area = stackArea;
  std::string heap;
  bool truncated = false;
  for (;;) {
    nox_strenv(area, size, value, &truncated);
    if (!truncated) break;
    size *= 4;
    heap.assign(size, '\0');
    area = &heap[0];
  }
  if (strcmp(area, value) == 0) return value;
  return cfile->CopyString(area);
}

void NoxCfileToken::GetChildValues(const char* childName, ...) {
  va_list ap;
  va_start(ap, childName);
  for (const char* n = childName; n && n != NOX_CFILE_END; n = va_arg(ap, const char*)) {
    int kind = va_arg(ap, int);
    void* dest = va_arg(ap, void*);
    NoxCfileToken* c = Find(n);
    if (!c || !dest) continue;
    switch (kind) {
      case NOX_CFILE_BOOLEAN:
        c->GetValueBoolean(*static_cast<char*>(dest));
        break;
      case NOX_CFILE_INT:
        c->GetValueInt(*static_cast<int*>(dest));
        break;
      case NOX_CFILE_FLOAT:
        c->GetValueFloat(*static_cast<float*>(dest));
        break;
      case NOX_CFILE_DOUBLE:
        c->GetValueDouble(*static_cast<double*>(dest));
        break;
      case NOX_CFILE_STRING:
      case NOX_CFILE_STRENV: {
        char** out = static_cast<char**>(dest);
        char* v = kind == NOX_CFILE_STRING ? c->value : c->GetValueStrEnv();
        if (!v) break;
        if (!*out)
          *out = v;
        else
          strcpy(*out, v);  // the caller's buffer, sized by the caller
        break;
      }
      case NOX_CFILE_TOKEN:
        *static_cast<NoxCfileToken**>(dest) = c;
        break;
      default:
        break;
    }
  }
  va_end(ap);
}

void NoxCfileToken::SetName(const char* text) { name = cfile->CopyString(text); }
void NoxCfileToken::SetValueStr(const char* text) { value = cfile->CopyString(text); }
void NoxCfileToken::SetFile(const char* fileName, unsigned lineNumber) {
  file = cfile->CopyString(fileName);
  line = lineNumber;
}

NoxCfileToken* NoxCfileToken::AddChildNoCopy(char* n, char* v, char* f, unsigned l) {
  NoxCfileToken* t = new NoxCfileToken(cfile);
  t->name = n;
  t->value = v;
  t->file = f;
  t->line = l;
  t->parent = this;
  t->prev = last;
  if (last)
    last->next = t;
  else
    first = t;
  last = t;
  ++count;
  return t;
}

NoxCfileToken* NoxCfileToken::AddChild(const char* n, const char* v) {
  return AddChildNoCopy(cfile->CopyString(n), cfile->CopyString(v), nullptr, 0);
}

NoxCfileToken* NoxCfileToken::AddSibling(const char* n, const char* v) {
  if (!parent) return nullptr;
  NoxCfileToken* t = new NoxCfileToken(cfile);
  t->name = cfile->CopyString(n);
  t->value = cfile->CopyString(v);
  t->parent = parent;
  t->prev = this;
  t->next = next;
  if (next)
    next->prev = t;
  else
    parent->last = t;
  next = t;
  ++parent->count;
  return t;
}

void NoxCfileToken::unlinkChild(NoxCfileToken* c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    first = c->next;
  if (c->next)
    c->next->prev = c->prev;
  else
    last = c->prev;
  c->next = c->prev = nullptr;
  c->parent = nullptr;
  --count;
}

void NoxCfileToken::Delete() {
  if (!parent) return;
  parent->unlinkChild(this);
  delete this;
}

void NoxCfileToken::DeleteChild(NoxCfileToken* child) {
  if (child && child->parent == this) child->Delete();
}

void NoxCfileToken::DeleteAllChildren() {
  while (first) {
    NoxCfileToken* c = first;
    first = c->next;
    delete c;
  }
  first = last = nullptr;
  count = 0;
}

// --- writing ----------------------------------------------------------------

int NoxCfileToken::WriteIndent(FILE* fp, int columns) {
  int ok = 1;
  for (int i = 0; i < columns / 8; ++i)
    if (fputc('\t', fp) == EOF) ok = 0;
  for (int i = 0; i < columns % 8; ++i)
    if (fputc(' ', fp) == EOF) ok = 0;
  return ok;
}

static bool needsQuotes(const char* t) { return strpbrk(t, " \t\n\"\\#,;{}") != nullptr; }

int NoxCfileToken::WriteStr(FILE* fp, int indent, const char* text) {
  if (!text) return 1;
  if (!*text) return fputs("\"\"", fp) >= 0 ? 1 : 0;
  if (!needsQuotes(text)) return fputs(text, fp) >= 0 ? 1 : 0;
  if (indent > 30) indent = 0;
  const int width = 70 - indent;
  std::string out;
  out.reserve(strlen(text) + 16);
  out += '"';
  int lineLen = 1;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    switch (c) {
      case '\t':
        out += "\\t";
        lineLen += 2;
        break;
      case '\n':
        out += "\\n";
        lineLen += 2;
        break;
      case '"':
      case '\\':
        out += '\\';
        out += c;
        lineLen += 2;
        break;
      default:
        out += c;
        ++lineLen;
        break;
    }
    // Fold long texts after a blank that is not followed by a space: the
    // reader's line continuation drops the indentation again.
    if (lineLen > width && (c == ' ' || c == '\t' || c == '\n') && p[1] != ' ' && p[1] != '\0') {
      out += "\\\n";
      out.append(static_cast<size_t>(indent / 8), '\t');
      out.append(static_cast<size_t>(indent % 8), ' ');
      lineLen = 0;
    }
  }
  out += '"';
  return fwrite(out.data(), 1, out.size(), fp) == out.size() ? 1 : 0;
}

int NoxCfileToken::Write(FILE* fp, int indent) const {
  if (!name && !value && !first) return 1;
  int ok = WriteIndent(fp, indent);
  if (name) ok &= WriteStr(fp, indent + 2, name);
  if (value) {
    if (name && fputc(' ', fp) == EOF) ok = 0;
    ok &= WriteStr(fp, indent + 2, value);
  }
  if (!first) {
    if (fputs(";\n", fp) < 0) ok = 0;
    return ok;
  }
  if (fputs((name || value) ? " {\n" : "{\n", fp) < 0) ok = 0;
  for (const NoxCfileToken* c = first; c; c = c->next) ok &= c->Write(fp, indent + 2);
  ok &= WriteIndent(fp, indent);
  if (fputs("}\n", fp) < 0) ok = 0;
  return ok;
}

const char* NoxCfileToken::StrFromBoolean(char v) { return v ? "true" : "false"; }

const char* NoxCfileToken::StrFromInt(int v) {
  static thread_local char buf[32];
  snprintf(buf, sizeof buf, "%d", v);
  return buf;
}

const char* NoxCfileToken::StrFromDouble(double v) {
  static thread_local char buf[64];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// --- the tree ---------------------------------------------------------------

NoxCfile::NoxCfile() : NoxCfileToken(this) { Initialize(); }

NoxCfile::~NoxCfile() {
  delete scanner;
  scanner = nullptr;
  DeleteAllChildren();
  CleanUp();
}

void NoxCfile::Initialize() {
  if (!pool_blocks) pool_blocks = new NoxPtrList;
  pool_left = 0;
  pool_next = nullptr;
}

void NoxCfile::CleanUp() {
  if (pool_blocks) {
    for (int i = 0; i < pool_blocks->NumItems(); ++i) free(pool_blocks->GetItem(i));
    delete pool_blocks;
    pool_blocks = nullptr;
  }
  pool_left = 0;
  pool_next = nullptr;
  name = value = file = nullptr;
}

char* NoxCfile::CopyString(const char* text) {
  if (!text) return nullptr;
  if (!pool_blocks) Initialize();
  size_t n = strlen(text) + 1;
  if (static_cast<size_t>(pool_left) < n) {
    size_t size = n > static_cast<size_t>(kPoolBlock) ? n : static_cast<size_t>(kPoolBlock);
    char* block = static_cast<char*>(malloc(size));
    if (!block) return nullptr;
    pool_blocks->AppendItem(block);
    pool_next = block;
    pool_left = static_cast<int32_t>(size);
  }
  char* copy = pool_next;
  memcpy(copy, text, n);
  pool_next += n;
  pool_left -= static_cast<int32_t>(n);
  return copy;
}

int NoxCfile::ReadUseEnvPath(const char* fileName, const char* envName, int searchType,
                             NoxCfileReporter* reporter) {
  SetFile(fileName, 0);
  NoxCfileParser parser(this, envName, searchType, reporter);
  return parser.ReadFile(fileName, 0);
}

int NoxCfile::ReadCfile(const char* fileName) {
  return ReadUseEnvPath(fileName, "cfile_path", NoxCfile_SearchAll, nullptr);
}

int NoxCfile::ReadFile(const char* fileName, NoxCfileReporter* reporter) {
  return ReadUseEnvPath(fileName, "", NOX_CFILE_LITERAL_LIST, reporter);
}

int NoxCfile::ScanFile(const char* fileName, NoxCfileReporter* reporter) {
  delete scanner;
  scanner = new NoxCfileParser(this, "cfile_path", NoxCfile_SearchAll, reporter);
  int r = scanner->ReadFile(fileName, 1);
  return (r == 1 && count > 0) ? 1 : 0;
}

int NoxCfile::ScanGroup() {
  if (!scanner) return 0;
  DeleteAllChildren();
  CleanUp();
  Initialize();
  scanner->RefreshPoolNames();
  if (!scanner->current) return 0;
  int r = scanner->ReadFile(nullptr, 1);
  return (r == 1 && count > 0) ? 1 : 0;
}

static int writeTo(const NoxCfile* tree, const char* target) {
  if (!target || !*target) return 0;
  bool toOut = strcmp(target, "stdout") == 0;
  if (toOut || strcmp(target, "stderr") == 0) {
    FILE* fp = toOut ? stdout : stderr;
    int ok = tree->Write(fp, 0);
    if (fflush(fp) != 0) ok = 0;
    if (!ok) NoxOutput.Err("Not enough disk space to write file\n");
    return ok;
  }
  // A regular file (or none) is replaced whole through a temporary file
  // moved over it. A device, FIFO or socket named as the target is written
  // as it is, never moved aside or replaced; a link is never written
  // through nor replaced.
  struct stat at;
  if (lstat(target, &at) == 0 && S_ISLNK(at.st_mode)) {
    NoxOutput.Err("Can't write %s: it is a link\n", target);
    return 0;
  }
  const bool inPlace = qmx::support::isSpecialLogPath(target);
  std::string tmp = inPlace ? std::string(target) : std::string(target) + ".tmp";
  FILE* fp = nullptr;
  const int fd = qmx::support::openLogFile(
      tmp.c_str(), inPlace ? O_WRONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0644);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && (inPlace || S_ISREG(st.st_mode))) fp = fdopen(fd, "w");
    if (!fp) close(fd);
  }
  if (!fp) {
    NoxOutput.Err("Can't write %s\n", tmp.c_str());
    return 0;
  }
  int ok = tree->Write(fp, 0);
  if (fflush(fp) != 0 || ferror(fp)) ok = 0;
  if (!ok) {
    NoxOutput.Err("Not enough disk space to write %s\n", tmp.c_str());
    fclose(fp);
    return 0;
  }
  if (fclose(fp) != 0) {
    NoxOutput.Err("Not enough disk space to write %s\n", tmp.c_str());
    return 0;
  }
  if (inPlace) return 1;
  return rename(tmp.c_str(), target) == 0 ? 1 : 0;
}

int NoxCfile::WriteFile(const char* target) { return writeTo(this, target); }

namespace {
struct WriteCtx {
  const NoxCfile* tree;
  int result;
};
}  // namespace

int WriteFirstPath(const char* path, void* context) {
  WriteCtx* ctx = static_cast<WriteCtx*>(context);
  ctx->result = writeTo(ctx->tree, path);
  return 1;  // the first candidate ends the search, whatever the outcome
}

int NoxCfile::WriteUseEnvPath(const char* fileName, const char* envName, int searchType) {
  WriteCtx ctx{this, 0};
  path_do_ctx(fileName, envName ? envName : "cfile_path", searchType, WriteFirstPath, &ctx,
              nullptr);
  return ctx.result;
}

}  // namespace nox
}  // namespace qmx
