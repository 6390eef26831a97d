// LUME subjects of the flat API's procedural engine and the channel
// selectors made from them.
//
// A subject text has at most four parts separated by a delimiter, at most
// 62 characters and three delimiters; parts may be empty. Three forms:
//  - the text;
//  - the packed subject (lume_subject, in memory): four length bytes L0..L3
//    (part length plus one, 0 for an empty part), the non-empty parts with
//    their NULs, one 0 byte; at most 68 bytes;
//  - the communication subject (in packets): u8 N parts (1-4), N u8 lengths
//    without the NUL, then the N parts each followed by a NUL; the lengths
//    plus one add up to at most 64.
// The selector hash takes 22 bits from the four parts (3, 2, 14 and 3 bits
// at positions 19, 17, 0 and 14); an empty part gives all ones.
//
// Plain functions over caller buffers; make_subject_from_string and
// make_printable_subject return static buffers that the next call
// overwrites. Everything runs on the bus event loop's thread.
#pragma once

#include <cstdint>

namespace qmx {
namespace nox {

extern "C" {

constexpr int LUME_SUBJECT_MAX_TEXT = 62;
constexpr int LUME_SUBJECT_SIZE = 68;
constexpr int LUME_COMM_SUBJECT_MAX = 1 + 4 + 64;
constexpr uint32_t LUME_HASH_INVALID = 0xFFFFFFFFu;
constexpr uint32_t LUME_REQUEST_KIND_BIT = 0x400000u;
constexpr uint32_t LUME_SELECTOR_BIT = 0x800000u;

// Subject errors (shared with the engine's table).
constexpr int LUME_ERROR_SUBJECT_TOO_LONG = 106;
constexpr int LUME_ERROR_MALFORMED_PACKET = 117;

typedef unsigned char lume_subject[LUME_SUBJECT_SIZE];

struct SubjectParts {
  int count;            // parts found, 1 to 4
  const char* part[4];  // into `work` (unwritten parts point to an empty text)
  uint8_t length[4];    // without the NUL
  char work[LUME_SUBJECT_MAX_TEXT + 5];
};

// The engine's delimiter ('.') and its one-character text.
extern char Delimiter;
extern const char Delim_str[2];
// Hash formula: 1 (default), 2 or 3; any other value works as 1.
extern int nox_HashVersion;

// 0 when parsed, -1 when unparseable; a null text is "...".
int lume_parse_subject(const char* text, int delimiter, SubjectParts* parts);
void SubjectParts_ToSubject(const SubjectParts* parts, unsigned char* out);
unsigned char* make_subject_from_string(const char* text, int delimiter);
uint32_t lume_hash_subject(const char* text, int delimiter, uint16_t kind,
                           const unsigned char* packed);
// The 32-bit selector of a subject: hash, bit 23 and the class byte.
uint32_t lume_subject_selector(const char* text, int delimiter, uint16_t kind, int classByte);
int subject_match(const unsigned char* a, const unsigned char* b);
int subject_equal(const unsigned char* a, const unsigned char* b);
int subject_has_wildcards(const char* text, int delimiter);
char* make_printable_subject(const unsigned char* packed, int delimiter);
// Writes "%s.%s.%s.%s" into `out` (at least 64 bytes); 13 when the parts
// exceed 60 characters.
int construct_mktdata_subject(const char* a, const char* b, const char* c, const char* d,
                              char* out);
// Splits at '.' into four buffers of at least 63 bytes each; 0 or -1.
int get_lume_subject_attribs(const char* text, char* a, char* b, char* c, char* d);
// Writes the communication form (at most LUME_COMM_SUBJECT_MAX bytes).
void LUME_PackSubject(const unsigned char* packed, const char* text, unsigned char* out,
                      uint16_t* lengthOut);
// Reads a communication subject of at most `available` bytes; the printable
// output needs 68 bytes. 0, 106 or 117.
int LUME_UnpackSubject(unsigned char* packedOut, char* printableOut, const unsigned char* comm,
                       int available, int* consumed);
int pack_lume_subject(const char* text, unsigned char* out, uint16_t* lengthOut);
int unpack_lume_subject(const unsigned char* comm, char* printableOut, int* lengthOut);
int lume_subject_extract(unsigned char* packedOut, const unsigned char* comm, int length);
int make_comm_subj_from_string(unsigned char* out, uint16_t* lengthOut, const char* text);
int make_comm_subj_from_lume_subj(unsigned char* out, uint16_t* lengthOut,
                                  const unsigned char* packed);

}  // extern "C"

}  // namespace nox
}  // namespace qmx
