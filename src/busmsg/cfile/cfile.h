// Plain-function interface over the configuration-file parser, for callers
// that work with opaque handles and status codes. Tokens are NoxCfileToken
// pointers. The status of the last call is in cfile_message (per thread).
#pragma once

#include <cstdint>

#include "busmsg/cfile/NoxCfile.h"

namespace qmx {
namespace nox {

struct CFILE {
  NoxCfile* tree;  // owned
  char* paths;     // owned: the paths of all files opened, blank-separated
};

// Status of the last call on this thread; 0 is success.
extern thread_local int16_t cfile_message;

enum cfile_status {
  CFILE_OK = 0,
  CFILE_MSG_END_LIST = -1,
  CFILE_MSG_EOF = -2,
  CFILE_MSG_NO_COMMENTS = -3,
  CFILE_ERR_ILLEGAL_HANDLE = -10,
  CFILE_ERR_UNKNOWN_TOKEN_NAME = -11,
  CFILE_ERR_IN_NTREE_GET = -12,
  CFILE_ERR_ILLEGAL_PAIR_DELIM = -13,
  CFILE_ERR_IN_START_LIST_DELIM = -14,
  CFILE_ERR_IN_READ = -15,
  CFILE_ERR_ILLEGAL_STRING = -16,
  CFILE_ERR_SUCCEEDING_DELIM = -17,
  CFILE_ERR_UNKNOWN_CFILE_ATTR = -18,
  CFILE_ERR_UNKNOWN_TOKEN_ATTR = -19,
  CFILE_ERR_IN_PARSE_FUNC = -20,
  CFILE_ERR_CANT_READ_FILE = -21,
  CFILE_ERR_MISSING_DELIM = -22,
  CFILE_ERR_ILLEGAL_TYPE = -23,
  CFILE_ERR_CFILE_LL_IS_CLOSED = -24,
  CFILE_ERR_CANT_CLOSE_FILE = -25,
  CFILE_ERR_CANT_OPEN_FILE_FOR_READ = -26,
  CFILE_ERR_CANT_OPEN_FILE_FOR_WRITE = -27,
  CFILE_ERR_CANT_READ_INCLUDE_FILE = -28,
  CFILE_ERR_IN_WRITE = -29
};

// Type codes of cfile_token_read and cfile_read_attr_list.
enum cfile_type {
  CFILE_TYPE_INT = 2,
  CFILE_TYPE_STRING = 3,
  CFILE_TYPE_STRENV = 4,
  CFILE_TYPE_DOUBLE = 5,
  CFILE_TYPE_BOOLEAN = 6
};

// Attribute codes of cfile_token_get / cfile_token_set / add_child /
// add_sibling. Setting CFILE_ATTR_TYPE or CFILE_ATTR_LINE takes an int
// argument that is ignored; NAME and VALUE take a const char*.
enum cfile_attr {
  CFILE_ATTR_TYPE = 0,
  CFILE_ATTR_NAME = 1,
  CFILE_ATTR_VALUE = 2,
  CFILE_ATTR_LINE = 3,
  CFILE_ATTR_END = -1
};

// Ends the triples of cfile_read_attr_list (a null name ends them too). It
// is a pointer, so it is safe to pass where a name is expected.
inline const char* const CFILE_END_LIST = NOX_CFILE_END;

using cfile_error_cb = void (*)(const char* message);
// Conversion function of cfile_token_read_by_func: value text, two out-words.
using cfile_parse_func = int (*)(const char* value, intptr_t* word1, intptr_t* word2);
using cfile_child_func = int (*)(CFILE* handle, NoxCfileToken* token, void* user);

CFILE* cfile_usepath_create(const char* fileName, const char* envName, int searchType,
                            cfile_error_cb errorCb);
CFILE* cfile_create_env(const char* fileName);
CFILE* cfile_create(const char* fileName);
int cfile_write(CFILE* handle, const char* target);
int cfile_usepath_write(CFILE* handle, const char* fileName);
void cfile_destroy(CFILE* handle);
int cfile_get(CFILE* handle, int what);

NoxCfileToken* cfile_find(CFILE* handle, NoxCfileToken* token, const char* path);
int cfile_count_children(CFILE* handle, NoxCfileToken* token);
NoxCfileToken* cfile_first_child(CFILE* handle, NoxCfileToken* token);
NoxCfileToken* cfile_last_child(CFILE* handle, NoxCfileToken* token);
NoxCfileToken* cfile_sibling(CFILE* handle, NoxCfileToken* token);
NoxCfileToken* cfile_prev_sibling(CFILE* handle, NoxCfileToken* token);

// One word whose meaning depends on the type code: an int (2, 6), a char*
// (3, 4), a double* (5, per-thread storage that the next call overwrites).
intptr_t cfile_token_read(NoxCfileToken* token, int type);
intptr_t cfile_token_read_by_func(NoxCfileToken* token, cfile_parse_func func);
// Attribute pairs ended by CFILE_ATTR_END.
int cfile_token_set(NoxCfileToken* token, ...);
intptr_t cfile_token_get(NoxCfileToken* token, int attr);
// Triples (child name, type code, destination) ended by CFILE_END_LIST.
int cfile_read_attr_list(CFILE* handle, NoxCfileToken* token, ...);
int cfile_apply_func_to_children(CFILE* handle, NoxCfileToken* token, cfile_child_func func,
                                 void* user);
NoxCfileToken* cfile_token_add_child(CFILE* handle, NoxCfileToken* token, ...);
NoxCfileToken* cfile_token_add_sibling(NoxCfileToken* token, ...);
void cfile_token_delete(NoxCfileToken* token);
const char* cfile_err_str(int code);
void cfile_set_multibyte();
// An error callback for cfile_usepath_create: prints the message through
// NoxOutput.Err unless it begins with "cannot access".
void cfile_create_error_print(const char* message);
NoxCfile* cfile_GetNoxCfile(CFILE* handle);
NoxCfileToken* cfile_GetNoxCfileToken(void* p);

}  // namespace nox
}  // namespace qmx
