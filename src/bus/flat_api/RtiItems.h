// Real-time items of the flat API: subscriptions that decode each VOdad
// record into a form of the item's record class and call the application
// with the decoded fields, and publishing of forms, buffers and page
// updates to the concentrator.
//
// Publish packet (big-endian): bytes 0x8E 0x01, u16 0, u16 the number of
// "lume" in the service token file, u16 1, u16 length from offset 8, u16
// sequence number (1 for the first packet), u16 data offset counted from
// offset 14, the communication subject, zero padding to a multiple of 4 from
// the packet start, then the VOdad body.
#pragma once

#include <cstdint>

#include "bus/flat_api/LumeEngine.h"
#include "bus/flat_api/NoxForms.h"

namespace qmx {
namespace nox {

extern "C" {

enum {
  NOX_FORMAT_BUFFER = 1001,
  NOX_FORMAT_FORM = 1002,
  NOX_FORMAT_NONE = 1003,
  NOX_FORMAT_OBJECT = 1004
};

struct Rti_node;

// (closure, form, decoded fields, partial numbers, offsets, lengths, count,
// message type, indicator)
typedef void (*NrtiCallback)(void* closure, FORM form, FORM* fields, int* partialNumbers,
                             int* offsets, int* lengths, int count, int msgType, int indicator);

// Last record seen (for property queries).
extern char nrti_last_subject[64];
extern int nrti_last_type;
extern int nrti_last_datalen;
extern int nrti_last_format;
extern int nrti_msg_type;
extern int nrti_rec_type;
extern int nrti_seqno;
extern int nrti_status;
extern unsigned char* nrti_vodad_buffer;
extern int nox_ignore_nosubs_for_wildcards;

int nrti_subscribe(Rti_node** out, const char* subject, int format, FORMCLASS recordClass,
                   NrtiCallback cb, void* closure, int requestFlags, void* ignored,
                   int wildcardImages, int imagesOnly);
void nrti_NoxCallback(const char* subject, void* data, uint16_t length, int8_t msgType,
                      void* closure, uint8_t indicator);
int nrti_unsubscribe(Rti_node* record);
FORM nrti_getform(Rti_node* record);
int nrti_publish(const char* subject, int format, FORMCLASS recordClass, void* data,
                 int bufferLength, void* ignored, int kind, int msgType, int recType, int seqNo,
                 int status, int updates, const uint16_t* ids, const uint16_t* offsets,
                 const uint16_t* lengths, const unsigned char* const* updateData);
int lume_publish(const char* subject, const void* data, int length, const char* destination);

}  // extern "C"

// Starts the layer (and the LUME engine); 0 or the engine's code.
int nrti_first_use();
// The record's LUME subscriber (tests).
Subsc_node* nrti_subscriber_of(Rti_node* record);
void nrti_reset_for_tests();

}  // namespace nox
}  // namespace qmx
