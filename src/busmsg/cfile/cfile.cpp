#include "busmsg/cfile/cfile.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

thread_local int16_t cfile_message = 0;

namespace {

// The double handed out by cfile_token_read; per thread so callers on
// different threads do not overwrite each other's values.
thread_local double t_readDouble = 0;

class NoxCfileBCReporter : public NoxCfileReporter {
 public:
  NoxCfileBCReporter(CFILE* handle, cfile_error_cb cb) : handle(handle), error_cb(cb) {}

  void Info(NoxCfileInfo type, const char*, const char* path) override {
    if (type != NoxCfile_FileOpened || !path) return;
    const char* old = handle->paths ? handle->paths : "";
    std::string joined = old;
    if (!joined.empty()) joined += ' ';
    joined += path;
    char* copy = strdup(joined.c_str());
    if (!copy) return;
    free(handle->paths);
    handle->paths = copy;
  }

  void Error(NoxCfileError type, const char* message, const char* file, unsigned line) override {
    if (error_cb)
      error_cb(message);
    else
      NoxCfileReporter::Error(type, message, file, line);
  }

  CFILE* handle;
  cfile_error_cb error_cb;
};

NoxCfileToken* tokenOrRoot(CFILE* handle, NoxCfileToken* token) {
  if (token) return token;
  return handle ? handle->tree : nullptr;
}

void applyAttributes(NoxCfileToken* token, va_list ap) {
  for (;;) {
    int attr = va_arg(ap, int);
    if (attr == CFILE_ATTR_END) break;
    switch (attr) {
      case CFILE_ATTR_TYPE:
      case CFILE_ATTR_LINE:
        (void)va_arg(ap, int);
        break;
      case CFILE_ATTR_NAME:
        token->SetName(va_arg(ap, const char*));
        break;
      case CFILE_ATTR_VALUE:
        token->SetValueStr(va_arg(ap, const char*));
        break;
      default:
        break;  // passed over without taking an argument
    }
  }
}

}  // namespace

CFILE* cfile_usepath_create(const char* fileName, const char* envName, int searchType,
                            cfile_error_cb errorCb) {
  cfile_message = CFILE_OK;
  CFILE* h = static_cast<CFILE*>(calloc(1, sizeof(CFILE)));
  if (!h) {
    cfile_message = CFILE_ERR_IN_READ;
    return nullptr;
  }
  h->tree = new NoxCfile;
  h->paths = strdup("");
  NoxCfileBCReporter reporter(h, errorCb);
  if (!h->tree->ReadUseEnvPath(fileName, envName, searchType, &reporter)) {
    delete h->tree;
    free(h->paths);
    free(h);
    cfile_message = CFILE_ERR_IN_READ;
    return nullptr;
  }
  return h;
}

CFILE* cfile_create_env(const char* fileName) {
  return cfile_usepath_create(fileName, nullptr, NoxCfile_SearchAll, nullptr);
}

CFILE* cfile_create(const char* fileName) {
  return cfile_usepath_create(fileName, "", NOX_CFILE_LITERAL_LIST, nullptr);
}

int cfile_write(CFILE* handle, const char* target) {
  cfile_message = CFILE_OK;
  if (!handle || !handle->tree->WriteFile(target)) {
    cfile_message = CFILE_ERR_IN_WRITE;
    return 0;
  }
  return 1;
}

int cfile_usepath_write(CFILE* handle, const char* fileName) {
  cfile_message = CFILE_OK;
  if (!handle || !handle->tree->WriteUseEnvPath(fileName, "cfile_path", NoxCfile_SearchFirst)) {
    cfile_message = CFILE_ERR_IN_WRITE;
    return 0;
  }
  return 1;
}

void cfile_destroy(CFILE* handle) {
  cfile_message = CFILE_OK;
  if (!handle) return;
  delete handle->tree;
  free(handle->paths);
  free(handle);
}

int cfile_get(CFILE*, int) { return 0; }

NoxCfileToken* cfile_find(CFILE* handle, NoxCfileToken* token, const char* path) {
  NoxCfileToken* t = tokenOrRoot(handle, token);
  if (!t) return nullptr;
  cfile_message = CFILE_OK;
  return t->Find(path);
}

int cfile_count_children(CFILE* handle, NoxCfileToken* token) {
  NoxCfileToken* t = tokenOrRoot(handle, token);
  if (!t) return 0;
  cfile_message = CFILE_OK;
  return t->count;
}

NoxCfileToken* cfile_first_child(CFILE* handle, NoxCfileToken* token) {
  NoxCfileToken* t = tokenOrRoot(handle, token);
  if (!t) return nullptr;
  cfile_message = CFILE_OK;
  return t->first;
}

NoxCfileToken* cfile_last_child(CFILE* handle, NoxCfileToken* token) {
  NoxCfileToken* t = tokenOrRoot(handle, token);
  if (!t) return nullptr;
  cfile_message = CFILE_OK;
  return t->last;
}

NoxCfileToken* cfile_sibling(CFILE* handle, NoxCfileToken* token) {
  NoxCfileToken* t = tokenOrRoot(handle, token);
  if (!t) return nullptr;
  cfile_message = CFILE_OK;
  return t->next;
}

NoxCfileToken* cfile_prev_sibling(CFILE* handle, NoxCfileToken* token) {
  NoxCfileToken* t = tokenOrRoot(handle, token);
  if (!t) return nullptr;
  cfile_message = CFILE_OK;
  return t->prev;
}

intptr_t cfile_token_read(NoxCfileToken* token, int type) {
  if (!token) return 0;
  cfile_message = CFILE_OK;
  int i = 0;
  char b = 0;
  switch (type) {
    case CFILE_TYPE_INT:
      if (!token->GetValueInt(i)) {
        cfile_message = CFILE_ERR_IN_PARSE_FUNC;
        return 0;
      }
      return i;
    case CFILE_TYPE_STRING:
      return reinterpret_cast<intptr_t>(token->value);
    case CFILE_TYPE_STRENV:
      return reinterpret_cast<intptr_t>(token->GetValueStrEnv());
    case CFILE_TYPE_DOUBLE:
      if (!token->GetValueDouble(t_readDouble)) {
        cfile_message = CFILE_ERR_IN_PARSE_FUNC;
        return 0;
      }
      return reinterpret_cast<intptr_t>(&t_readDouble);
    case CFILE_TYPE_BOOLEAN:
      if (!token->GetValueBoolean(b)) {
        cfile_message = CFILE_ERR_IN_PARSE_FUNC;
        return 0;
      }
      return b ? 1 : 0;
    default:
      if (token->GetValueInt(i)) return i;
      if (token->GetValueDouble(t_readDouble)) return reinterpret_cast<intptr_t>(&t_readDouble);
      return reinterpret_cast<intptr_t>(token->value);
  }
}

intptr_t cfile_token_read_by_func(NoxCfileToken* token, cfile_parse_func func) {
  if (!token) return 0;
  cfile_message = CFILE_OK;
  if (!token->value || !func) return 0;
  intptr_t w1 = 0, w2 = 0;
  func(token->value, &w1, &w2);
  return w2;
}

int cfile_token_set(NoxCfileToken* token, ...) {
  if (!token) return 0;
  va_list ap;
  va_start(ap, token);
  applyAttributes(token, ap);
  va_end(ap);
  return 0;
}

intptr_t cfile_token_get(NoxCfileToken* token, int attr) {
  if (!token) return 0;
  cfile_message = CFILE_OK;
  switch (attr) {
    case CFILE_ATTR_TYPE:
      switch (token->GetType()) {
        case NoxCfile_Integer:
          return CFILE_TYPE_INT;
        case NoxCfile_Float:
          return CFILE_TYPE_DOUBLE;
        default:
          return CFILE_TYPE_STRING;
      }
    case CFILE_ATTR_NAME:
      return reinterpret_cast<intptr_t>(token->name);
    case CFILE_ATTR_VALUE:
      return reinterpret_cast<intptr_t>(token->value);
    case CFILE_ATTR_LINE:
      return static_cast<intptr_t>(token->line);
    default:
      cfile_message = CFILE_ERR_UNKNOWN_TOKEN_ATTR;
      return 0;
  }
}

int cfile_read_attr_list(CFILE* handle, NoxCfileToken* token, ...) {
  NoxCfileToken* t = tokenOrRoot(handle, token);
  if (!t) return 0;
  cfile_message = CFILE_OK;
  va_list ap;
  va_start(ap, token);
  for (;;) {
    const char* name = va_arg(ap, const char*);
    if (!name || name == CFILE_END_LIST) break;
    int type = va_arg(ap, int);
    void* dest = va_arg(ap, void*);  // every destination is a pointer
    if (type < CFILE_TYPE_INT || type > CFILE_TYPE_BOOLEAN) {
      cfile_message = CFILE_ERR_ILLEGAL_TYPE;
      continue;
    }
    NoxCfileToken* c = t->Find(name);
    if (!c || !dest) continue;
    switch (type) {
      case CFILE_TYPE_INT:
        c->GetValueInt(*static_cast<int*>(dest));
        break;
      case CFILE_TYPE_STRING:
      case CFILE_TYPE_STRENV: {
        char** out = static_cast<char**>(dest);
        char* v = type == CFILE_TYPE_STRING ? c->value : c->GetValueStrEnv();
        if (!v) break;
        if (!*out)
          *out = v;
        else
          strcpy(*out, v);  // the caller's buffer, sized by the caller
        break;
      }
      case CFILE_TYPE_DOUBLE:
        c->GetValueDouble(*static_cast<double*>(dest));
        break;
      case CFILE_TYPE_BOOLEAN:
        c->GetValueBoolean(*static_cast<char*>(dest));
        break;
    }
  }
  va_end(ap);
  return 0;
}

int cfile_apply_func_to_children(CFILE* handle, NoxCfileToken* token, cfile_child_func func,
                                 void* user) {
  NoxCfileToken* t = tokenOrRoot(handle, token);
  if (!t || !func) return 0;
  for (NoxCfileToken* c = t->first; c;) {
    NoxCfileToken* next = c->next;
    int r = func(handle, c, user);
    if (r != 0) return r;
    c = next;
  }
  return 0;
}

NoxCfileToken* cfile_token_add_child(CFILE* handle, NoxCfileToken* token, ...) {
  NoxCfileToken* t = tokenOrRoot(handle, token);
  if (!t) return nullptr;
  NoxCfileToken* child = t->AddChild(nullptr, nullptr);
  va_list ap;
  va_start(ap, token);
  applyAttributes(child, ap);
  va_end(ap);
  return child;
}

NoxCfileToken* cfile_token_add_sibling(NoxCfileToken* token, ...) {
  if (!token || !token->parent) return nullptr;
  NoxCfileToken* sib = token->AddSibling(nullptr, nullptr);
  va_list ap;
  va_start(ap, token);
  applyAttributes(sib, ap);
  va_end(ap);
  return sib;
}

void cfile_token_delete(NoxCfileToken* token) {
  if (token) token->Delete();
}

const char* cfile_err_str(int code) {
  switch (code) {
    case CFILE_OK:
      return "CFILE_OK";
    case CFILE_MSG_END_LIST:
      return "CFILE_MSG_END_LIST";
    case CFILE_MSG_EOF:
      return "CFILE_MSG_EOF";
    case CFILE_MSG_NO_COMMENTS:
      return "CFILE_MSG_NO_COMMENTS";
    case CFILE_ERR_ILLEGAL_HANDLE:
      return "CFILE_ERR_ILLEGAL_HANDLE";
    case CFILE_ERR_UNKNOWN_TOKEN_NAME:
      return "CFILE_ERR_UNKNOWN_TOKEN_NAME";
    case CFILE_ERR_IN_NTREE_GET:
      return "CFILE_ERR_IN_NTREE_GET";
    case CFILE_ERR_ILLEGAL_PAIR_DELIM:
      return "CFILE_ERR_ILLEGAL_PAIR_DELIM";
    case CFILE_ERR_IN_START_LIST_DELIM:
      return "CFILE_ERR_IN_START_LIST_DELIM";
    case CFILE_ERR_IN_READ:
      return "CFILE_ERR_IN_READ";
    case CFILE_ERR_ILLEGAL_STRING:
      return "CFILE_ERR_ILLEGAL_STRING";
    case CFILE_ERR_SUCCEEDING_DELIM:
      return "CFILE_ERR_SUCCEEDING_DELIM";
    case CFILE_ERR_UNKNOWN_CFILE_ATTR:
      return "CFILE_ERR_UNKNOWN_CFILE_ATTR";
    case CFILE_ERR_UNKNOWN_TOKEN_ATTR:
      return "CFILE_ERR_UNKNOWN_TOKEN_ATTR";
    case CFILE_ERR_IN_PARSE_FUNC:
      return "CFILE_ERR_IN_PARSE_FUNC";
    case CFILE_ERR_CANT_READ_FILE:
      return "CFILE_ERR_CANT_READ_FILE";
    case CFILE_ERR_MISSING_DELIM:
      return "CFILE_ERR_MISSING_DELIM";
    case CFILE_ERR_ILLEGAL_TYPE:
      return "CFILE_ERR_ILLEGAL_TYPE";
    case CFILE_ERR_CFILE_LL_IS_CLOSED:
      return "CFILE_ERR_CFILE_LL_IS_CLOSED";
    case CFILE_ERR_CANT_CLOSE_FILE:
      return "CFILE_ERR_CANT_CLOSE_FILE";
    case CFILE_ERR_CANT_OPEN_FILE_FOR_READ:
      return "CFILE_ERR_CANT_OPEN_FILE_FOR_READ";
    case CFILE_ERR_CANT_OPEN_FILE_FOR_WRITE:
      return "CFILE_ERR_CANT_OPEN_FILE_FOR_WRITE";
    case CFILE_ERR_CANT_READ_INCLUDE_FILE:
      return "CFILE_ERR_CANT_READ_INCLUDE_FILE";
    case CFILE_ERR_IN_WRITE:
      return "CFILE_ERR_IN_WRITE";
    default:
      return "Unknown error value";
  }
}

void cfile_set_multibyte() {}

void cfile_create_error_print(const char* message) {
  if (!message || strncmp(message, "cannot access", 13) == 0) return;
  NoxOutput.Err("%s\n", message);
}

NoxCfile* cfile_GetNoxCfile(CFILE* handle) { return handle ? handle->tree : nullptr; }

NoxCfileToken* cfile_GetNoxCfileToken(void* p) { return static_cast<NoxCfileToken*>(p); }

}  // namespace nox
}  // namespace qmx
