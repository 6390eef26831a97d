// Dates, times and numbers of the XNL wire codec to and from text, and reals to
// and from floating point.
//
// Parsers that take an XnlBuffer read nothing at or past its `length`, so the
// text need not be zero-terminated. Formatters that write into an XnlBuffer
// take its `length` as the room of the caller's array and give -12 when the
// text and its zero byte do not fit; formatters that write backwards from the
// end of a char array return null when the text does not fit `size`.
#pragma once

#include "wire/Data/xnlTypes.h"

// ---------------------------------------------------------------------------
// Dates and times.

// Blank: 0/0/0 255:255:255.65535. Inactive: 255/255/255 255:255:255.10000.
int lynxBlankDateTime(XnlDateTime* dateTime);
int lynxInactiveDateTime(XnlDateTime* dateTime);
int _lynxIsLeapYear(uint16_t year);
// The blank values are valid; a day of 0 passes, and month 0 with days to 31.
int lynxIsValidDate(const XnlDate* date);
int lynxIsValidTime(const XnlTime* time);
int lynxIsValidDateTime(const XnlDateTime* dateTime);

// "y/m/d", "m/d/y" (years below 1900 count from 1900), "d MON y"; empty text
// is the blank value. 0 or -28, fields read so far stay set.
int lynxDateStringToDate(XnlDate* date, const XnlBuffer* text);
// "h:m[:s[:ms]]"; empty text is the blank time. 0 or -28.
int lynxTimeStringToTime(XnlTime* time, const XnlBuffer* text);
// A date and a time, or the numeric form of xnl_stodatetime. 0 or -28.
int lynxDateTimeStringToDateTime(XnlDateTime* dateTime, const XnlBuffer* text);

int lynxDateTimeGmtTime(XnlDateTime* dateTime);
int lynxDateTimeLocalTime(XnlDateTime* dateTime);

// Display form "dd MON yyyy hh:mm:ss:mmm" for LYNX_DT_DATE (the date half),
// LYNX_DT_TIME (the time half) or LYNX_DT_DATETIME: the count of characters
// written (0 for a blank value), -16 for another type, -12 without room.
int lynxDateTimeToString(XnlBuffer* text, uint8_t type, const XnlDateTime* dateTime);

// Numeric form "m/d/y hh:mm:ss:mmm" written at the end of buffer[0..size):
// the start of the text, or null when it does not fit.
char* xnlDateTimetos(char* buffer, int size, const XnlDateTime* dateTime);

// Numeric form "m/d/y h:m:s[:ms]" after leading spaces. 0 or -28.
int xnl_stodatetime(XnlDateTime* dateTime, const char* string);
int xnl_stodatetime_size(XnlDateTime* dateTime, const char* string, const char* end);

// ---------------------------------------------------------------------------
// Numbers.

// Integer and real text options; null means xnlDfltOpts (both 0).
struct XnlTextOptions {
  uint32_t showPlus;  // non-zero: "+" in front of positive values
  uint32_t width;     // non-zero: integer texts padded with zeros to this length
};
extern const XnlTextOptions xnlDfltOpts;

// Hint above 30: -1 and nothing changed. A null value gives a blank real.
int lynxDoubleToReal(XnlReal* real, const double* value, uint8_t hint);
int lynxFloatToReal(XnlReal32* real, const float* value, uint8_t hint);
// Blank or hint above 30: -1 and *out left.
int lynxRealToDouble(double* out, XnlReal real);
int lynxRealToFloat(float* out, XnlReal32 real);

// Numeric text to a real, the hint chosen from the text's form (decimals,
// trailing zeros or a fraction "w n/d" with d a power of two up to 256).
// Empty text, spaces, a lone sign or "+0" are the blank real. 0 or -28.
int xnl_storeal32(XnlReal32* real, const char* text);
int xnl_storeal64(XnlReal* real, const char* text);
int xnl_storeal32_size(XnlReal32* real, const char* text, const char* end);
int xnl_storeal64_size(XnlReal* real, const char* text, const char* end);
int lynxNumericStringToReal32(XnlReal32* real, const XnlBuffer* text);
int lynxNumericStringToReal64(XnlReal* real, const XnlBuffer* text);
int lynxNumericStringToFloat(float* out, const XnlBuffer* text);
int lynxNumericStringToDouble(double* out, const XnlBuffer* text);
// 1, 2, 4, ... 256 give the hints 22 to 30; anything else 0.
int _xnl_SetFractionHint(uint32_t denominator);

// Numbers written backwards into buffer[0..size), the zero byte last: the
// start of the text, or null when it does not fit.
char* xnlItos(char* buffer, int size, int32_t value);
char* xnlUItos(char* buffer, int size, uint32_t value);
char* xnlI64tos(char* buffer, int size, int64_t value);
char* xnlUI64tos(char* buffer, int size, uint64_t value);
char* xnlItosOpts(char* buffer, int size, int32_t value, const XnlTextOptions* options);
char* xnlUItosOpts(char* buffer, int size, uint32_t value, const XnlTextOptions* options);
char* xnlI64tosOpts(char* buffer, int size, int64_t value, const XnlTextOptions* options);
char* xnlUI64tosOpts(char* buffer, int size, uint64_t value, const XnlTextOptions* options);
// A blank real is the empty text; a hint above 30 has no text form (null).
char* xnlReal32tosOpts(char* buffer, int size, const XnlReal32* real,
                       const XnlTextOptions* options);
char* xnlReal64tosOpts(char* buffer, int size, const XnlReal* real, const XnlTextOptions* options);
// Into text->data (text->length the room): 0, -28 without a text form, -12
// without room.
int lynxReal32ToString(XnlBuffer* text, const XnlReal32* real);
int lynxReal64ToString(XnlBuffer* text, const XnlReal* real);

// "w n/d" of value in 1/2^k (k 0-8; above 8 writes nothing) just before `end`,
// no zero byte: the count written (at most 28 characters).
int xnlUI32tofractions(char* end, uint8_t k, uint32_t value);
int xnlUI64tofractions(char* end, uint8_t k, uint64_t value);
// Decimal digits of value just before `end`; nothing for 0. The count.
int UI64tos(uint64_t value, char* end);
