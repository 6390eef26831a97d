// Texts of the codec's return codes.
#include "wire/Data/xnlTypes.h"

// Maps a code to a fixed English text and looks at nothing else. The result is a string literal,
// so it is never null, lives as long as the program and must not be freed or written to. Case
// labels have to differ in value, so a constant that repeats the number of a listed code cannot be
// given a text of its own here.
const char* lynxDataRetCodeString(int code) {
  switch (code) {
    case LYNX_RET_BLANK_DATA:
      return "Blank data";
    case LYNX_RET_NUMERIC_TRUNCATED:
      return "Numeric truncated";
    case LYNX_RET_MORE_DATA_EXPECTED:
      return "More data expected";
    case LYNX_RET_COUNT_HINT_MISMATCH:
      return "Count hint mismatch";
    case LYNX_RET_BUFFER_OVERRUN:
      return "Buffer overrun";
    case LYNX_RET_BUFFER_TOO_SMALL:
      return "Buffer too small";
    case LYNX_RET_INVALID_ARGUMENT:
      return "Invalid argument";
    case LYNX_RET_ENCODING_UNAVAILABLE:
      return "Encoding unavailable";
    case LYNX_RET_UNSUPPORTED_DATA_FORMAT:
      return "Unsupported data format";
    case LYNX_RET_UNSUPPORTED_DATA_TYPE:
      return "Unsupported data type";
    case LYNX_RET_UNEXPECTED_ENCODER_CALL:
      return "Unexpected encoder call";
    case LYNX_RET_INCOMPLETE_DATA:
      return "Incomplete data";
    case LYNX_RET_TOO_MANY_ITEMS:
      return "LYNX_RET_TOO_MANY_ITEMS";  // the code's own name is its text
    case LYNX_RET_NO_MORE_ITERATOR_ITEMS:
      return "No more iterator items";
    case LYNX_RET_ELEMENT_SET_DEF_MISSING:
      return "Element definitions not provided";
    case LYNX_RET_FIELD_SET_DEF_MISSING:
      return "Field list definitions not provided";
    case LYNX_RET_UNKNOWN_DEFINITION_TYPE:
      return "Unknown definition type";
    case LYNX_RET_DEFINITIONS_ALREADY_INITIALIZED:
      return "Definitions alreay initialized";
    case LYNX_RET_INVALID_ARRAY_INDEX:
      return "Invalid array index";
    case LYNX_RET_INVALID_DATA:
      return "Invalid data";
    case LYNX_RET_INCORRECT_FUNCTION_USE:
      return "Incorrect function use";
    case LYNX_RET_INVALID_NUMERIC_STRING:
      return "Invalid numeric string";
    case LYNX_RET_TOO_MUCH_DATA:
      return "Too much data in buffer";
    case LYNX_RET_UNKNOWN_FIELD_DEFINITION:
      return "Unknown field definition";
    case LYNX_RET_NOT_IMPLEMENTED:
      return "Not implemented";
    case LYNX_RET_UNKNOWN_MESSAGE_CLASS:
      return "Unknown message class";
    // A code without a case above is judged by its sign alone: a negative one reads Failure, zero
    // and positive ones read Success. A new negative code therefore shows as a plain Failure until
    // it gets a case.
    default:
      return code < 0 ? "Failure" : "Success";
  }
}
