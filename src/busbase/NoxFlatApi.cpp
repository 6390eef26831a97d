/*
 * Maps result codes to their names and form data-type codes to rows of a constant table; both
 * lookups answer unknown codes, one with a fixed text and the other with null.
 */
#include "busbase/NoxFlatApi.h"

const char* Nox_Errstr(int code) {
  switch (code) {
    case NOX_OK:
      return "NOX_OK";
    case NOX_ERR_BAD_ARGUMENT:
      return "NOX_ERR_BAD_ARGUMENT";
    case NOX_ERR_OUT_OF_RESOURCES:
      return "NOX_ERR_OUT_OF_RESOURCES";
    case NOX_ERR_ILLEGAL_DATA_FORMAT:
      return "NOX_ERR_ILLEGAL_DATA_FORMAT";
    case NOX_ERR_UNKNOWN:
      return "NOX_ERR_UNKNOWN";
    default:
      // NOX_ERR_DEST_TOO_SMALL lands here too, so this text does not prove that the code is
      // undefined.
      return "LUME_ERROR_UNKNOWN";
  }
}

// A row's position must equal its type code, because formDataTypeLookup indexes by the code and
// does not compare the type field: code 14 gives row 14, double_int with 8 bytes. A row inserted
// in the middle would shift the later types.
const formDataTypeEntry formDataTypeInfo[FORM_DATA_TYPE_COUNT] = {
    {wqt_pointer, 4, "0", "pointer", "wqt_pointer"},
    {wqt_integer, 4, "1", "integer", "wqt_integer"},
    {wqt_string, 0, "2", "string", "wqt_string"},
    {wqt_boolean, 1, "3", "boolean", "wqt_boolean"},
    {wqt_date, 6, "4", "date", "wqt_date"},
    {wqt_time, 6, "5", "time", "wqt_time"},
    {wqt_price, 0, "6", "price", "wqt_price"},
    {wqt_byte, 1, "7", "byte", "wqt_byte"},
    {wqt_float, 4, "8", "float", "wqt_float"},
    {wqt_short, 2, "9", "short", "wqt_short"},
    {wqt_double, 8, "10", "double", "wqt_double"},
    {wqt_opaque, 0, "11", "opaque", "wqt_opaque"},
    {wqt_null, 0, "12", "null", "wqt_null"},
    {wqt_reserved, 0, "13", "reserved", "wqt_reserved"},
    {wqt_double_int, 8, "14", "double_int", "wqt_double_int"},
    {wqt_grocery, 9, "15", "grocery", "wqt_grocery"},
    {wqt_sdate, 0, "16", "sdate", "wqt_sdate"},
    {wqt_stime, 0, "17", "stime", "wqt_stime"},
    {wqt_long, 4, "18", "long", "wqt_long"},
    {wqt_u_short, 2, "19", "u_short", "wqt_u_short"},
    {wqt_u_int, 4, "20", "u_int", "wqt_u_int"},
    {wqt_u_long, 4, "21", "u_long", "wqt_u_long"},
};

const formDataTypeEntry* formDataTypeLookup(int type) {
  if (type < 0 || type >= FORM_DATA_TYPE_COUNT) return nullptr;
  return &formDataTypeInfo[type];
}
