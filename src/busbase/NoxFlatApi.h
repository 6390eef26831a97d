// Result codes and the form data-type table of the flat bus API, as far as
// the message runtime uses them (compression results, dictionary field types).
#pragma once

#include <cstdint>

enum Nox_Errors {
  NOX_OK = 0,
  NOX_ERR_BAD_ARGUMENT = 1,
  NOX_ERR_OUT_OF_RESOURCES = 2,
  NOX_ERR_ILLEGAL_DATA_FORMAT = 7,
  NOX_ERR_UNKNOWN = 15,
  // Destination too small. The flat API has no text of its own for it.
  NOX_ERR_DEST_TOO_SMALL = 24,
};

// The name of a result code; codes without a text of the flat API answer
// "LUME_ERROR_UNKNOWN".
const char* Nox_Errstr(int code);

// Form data types, in code order.
enum wqt_type {
  wqt_pointer = 0,
  wqt_integer = 1,
  wqt_string = 2,
  wqt_boolean = 3,
  wqt_date = 4,
  wqt_time = 5,
  wqt_price = 6,
  wqt_byte = 7,
  wqt_float = 8,
  wqt_short = 9,
  wqt_double = 10,
  wqt_opaque = 11,
  wqt_null = 12,
  wqt_reserved = 13,
  wqt_double_int = 14,
  wqt_grocery = 15,
  wqt_sdate = 16,
  wqt_stime = 17,
  wqt_long = 18,
  wqt_u_short = 19,
  wqt_u_int = 20,
  wqt_u_long = 21,
};

constexpr int FORM_DATA_TYPE_COUNT = 22;

struct formDataTypeEntry {
  int type;               // the type code
  int size;               // default size in bytes, 0 for a variable size
  const char* codeText;   // the code as decimal text
  const char* shortName;  // e.g. "integer"
  const char* fullName;   // e.g. "wqt_integer"
};

// Indexed by type code.
extern const formDataTypeEntry formDataTypeInfo[FORM_DATA_TYPE_COUNT];

// The entry of `type`, or null for a code outside the table.
const formDataTypeEntry* formDataTypeLookup(int type);
