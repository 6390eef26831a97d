// Message subject addressing (msa): msa channels at the channel server,
// short four-part subjects with '*' as a one-character wildcard, messages to
// a given channel or to the any destination (the subject's channel), and
// real-time items on top that exchange form records.
//
// msa packet (channel values as the channel layer holds them, integers
// big-endian): 24 bytes source channel value, 24 bytes destination (the any
// destination has 0xFFFFFFFF in its first four bytes), 32 bytes msa subject
// (four lengths with the NUL, 0 for an empty part, then the parts; at most
// 28 bytes of parts), 8 bytes loopback id, u16 data length, u16 format
// (1001 buffer, 1002 packed form, 1003 none), the data. Received packets
// are checked whole (lengths, subject layout) before anything is called.
#pragma once

#include <cstdint>

#include "bus/flat_api/NoxForms.h"
#include "busbase/NoxChannel.h"

namespace qmx {
namespace nox {

extern "C" {

constexpr int MSA_SUBJECT_SIZE = 32;
constexpr int MSA_SUBJECT_PARTS_MAX = 28;
constexpr int MSA_CV_SIZE = 24;
constexpr int MSA_HEADER_SIZE = 92;
constexpr int MSA_SUBJECT_TEXT_MAX = 39;

// msa errors (msa_error).
enum {
  MSA_OK = 0,
  MSA_NO_SLOT = 1,
  MSA_PIPE_FAILED = 2,
  MSA_BAD_SUBJECT = 3,
  MSA_INIT_FAILED = 11,
  MSA_NO_LOCAL_STACK = 12
};
enum Nox_DistribDomain { NOX_DOMAIN_NETWORK = 0, NOX_DOMAIN_LOCAL = 1, NOX_DOMAIN_BOTH = 2 };

typedef struct {
  unsigned char bytes[MSA_SUBJECT_SIZE];
} msa_subject;

struct msa_channel_rec;
typedef unsigned char msa_channel[MSA_CV_SIZE];

struct msa_message {
  const unsigned char* src;  // the sending channel's value (24 bytes)
  unsigned char dest[MSA_CV_SIZE];
  msa_subject subject;
  void* callbackValue;  // of the matching subscription (0 for a given destination)
  void* further;        // 0
  uint16_t dataLength;
  uint16_t format;
  void* data;
};

typedef void (*msa_callback)(const unsigned char* channel, void* closure, msa_message* message);
typedef void (*msa_error_proc)(void* closure, int code);

extern int msa_error;
extern const unsigned char msa_any_dest[MSA_CV_SIZE];

// The parts with their NULs above 28 bytes, or a text above 39
// characters: none.
msa_subject* msa_make_string_subject(const char* text, int delimiter);
int subscription_match(const msa_subject* pattern, const msa_subject* subject);
// Refused (0, nothing changed) when the result would not fit; else 1.
int edit_subject_by_pattern(msa_subject* subject, const msa_subject* pattern);
uint32_t msa_hash_subject(const msa_subject* subject);

int msalib_init(void);
int msa_iserror(void);
unsigned char* msa_create(void);
// Options: 1 the message callback, 2 its closure, 4 the stack byte.
int msa_set(unsigned char* channel, int option, void* value);
int msa_send(msa_message* message);
void* msa_subscribe(unsigned char* channel, const msa_subject* subject, void* callbackValue);
int msa_set_err_proc(unsigned char* channel, msa_error_proc proc, void* closure);
int msa_destroy(unsigned char* channel);
void msa_packet_sink(void* packet, unsigned length, void* node);
void msa_error_sink(unsigned clientRef, int code);
void msa_set_local_stack(int stack);
void Nox_SetLoopbackId(const char* id);
const char* Nox_GetLoopbackId(void);

// Real-time items over msa.
struct Nox_rtitem;
typedef void (*nox_rt_callback)(void* closure, FORM recordForm, FORM newForm, const char* subject,
                                int unused, FORM* changed, int count);
Nox_rtitem* nox_msa_subscribe(const char* subject, FORMCLASS fc, int format, nox_rt_callback cb,
                              void* closure, int domain, msa_error_proc errorProc,
                              void* errorClosure, int noQueryForWildcards);
Nox_rtitem* nox_rtitem_p(const char* subject, FORMCLASS fc, int format, nox_rt_callback cb,
                         void* closure, int domain, msa_error_proc errorProc, void* errorClosure);
int form_update_set_deltas(FORM recordForm, FORM newForm, FORM* changed);
void nox_rtdestroy(Nox_rtitem* item);
FORM nox_rtstat(Nox_rtitem* item);
int rti_publish_msa(unsigned char* channel, const char* subject, int format, void* data, int length,
                    int domain);

}  // extern "C"

// Closes every channel and forgets the library's state. For tests.
void msa_reset_for_tests();
// For the fuzz target of the packet sink, without a channel server: the
// library's state with one channel in slot 0 (callback `cb`) subscribed to
// `pattern` on a subject node, which is returned (the sink's closure).
void* msa_setup_for_fuzzing(msa_callback cb, const char* pattern);

}  // namespace nox
}  // namespace qmx
