// Real-time items: subscriptions through the LUME engine that decode VOdad
// records into forms, and publishing on the concentrator's channel.
#include "bus/flat_api/RtiItems.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bus/flat_api/FormsInternal.h"
#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/NoxHvr.h"
#include "bus/flat_api/Vodad.h"
#include "bus/sessions/NoxChannels.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

extern "C" {
// Keeps one record per subscribed item and moves real-time data both ways. Subscribing takes a
// record from a free list, builds its form and view, and hands the record to the LUME engine as
// the closure; nrti_NoxCallback then checks each packet, picks the form and has the codec decode
// into it before the application callback runs. Publishing encodes a body and wraps it in a packet
// sent on one cached channel. Both directions share the state behind rti, which nrti_first_use
// creates, and the globals below describe the last accepted record.
char nrti_last_subject[64] = "";
int nrti_last_type = 0;
int nrti_last_datalen = 0;
int nrti_last_format = NOX_FORMAT_FORM;
int nrti_msg_type = 0;
int nrti_rec_type = 0;
int nrti_seqno = 0;
int nrti_status = 0;
unsigned char* nrti_vodad_buffer = nullptr;
int nox_ignore_nosubs_for_wildcards = 0;
}

// The list head is cast straight to this type, so link has to stay the first member. self holds
// the record's own address while it is live; freeRecord zeroes it, and functions that take a
// record compare it to refuse a stale handle.
struct Rti_node {
  NOX_listLink link;
  Rti_node* self;
  char subject[LUME_SUBJECT_MAX_TEXT + 2];
  NrtiCallback callback;
  void* closure;
  int format;
  FORM form;
  Subsc_node* subscriber;
  FORMCLASS recordClass;
  uint32_t flags;
};

namespace {

// These flags begin at 0x100 because the low byte of Rti_node::flags holds the caller's
// requestFlags. kImage is the one that changes after subscribing: it means the form holds a
// decoded image.
constexpr uint32_t kImage = 0x100;
constexpr uint32_t kWildcardImages = 0x200;
constexpr uint32_t kWildcards = 0x400;
constexpr uint32_t kImagesOnly = 0x800;
constexpr int kMaxView = 1000;
constexpr int kPublishBuffer = 30000;

// The decode arrays are shared by all items, so what a callback receives is overwritten by the
// next decode and has to be copied if it is kept.
struct RtiState {
  NOX_listHead records;
  freeListHead free;
  std::vector<unsigned char> last;
  std::vector<FORM> fields = std::vector<FORM>(VODAD_MAX_FIELDS);
  std::vector<int> numbers = std::vector<int>(VODAD_MAX_FIELDS);
  std::vector<int> offsets = numbers;
  std::vector<int> lengths = numbers;
  ChannelValue* publishChannel = nullptr;
  uint16_t sequence = 0;
  int lumeToken = -1;
  unsigned char out[kPublishBuffer];
};

RtiState* rti = nullptr;

uint32_t be32(const unsigned char* p) { return qmx::support::loadBe32(p); }
uint16_t be16(const unsigned char* p) { return qmx::support::loadBe16(p); }
void put16(unsigned char* p, uint32_t v) { qmx::support::storeBe16(p, static_cast<uint16_t>(v)); }

void freeRecord(Rti_node* r) {
  NOX_listOp_Remove(&rti->records, r);
  if (r->form) form_destroy(r->form);
  memset(r, 0, sizeof *r);
  freeList_Return(&rti->free, r);
}

// Decodes the body into the record's form and calls the application.
void decodeAndDeliver(Rti_node* r, const unsigned char* data, int length, int kind, int msgType,
                      int indicator, bool setImage) {
  int count = 0;
  const unsigned char* entries = data + 8 + VODAD_CONTROL_SIZE;
  int entriesLength = length - 8 - VODAD_CONTROL_SIZE;
  if (entriesLength < 0) return;
  auto fn = kind == VODAD_ORDERED_KIND ? ordered_vodad_unpack : vodad_to_form;
  // A failed decode returns before kImage is set, so a later image is again treated as the first.
  // Fields decoded before the fault keep their new values in the form.
  if (fn(r->subject, r->form, entries, entriesLength, &count, rti->fields.data(),
         rti->numbers.data(), rti->offsets.data(), rti->lengths.data()) != 0)
    return;
  // Set before the callback runs, so nrti_getform already returns the form from inside it. An
  // images-only item with indicator 16 gets the flag but no call, since 16 & 2 is 0.
  if (setImage) r->flags |= kImage;
  if (setImage && (r->flags & kImagesOnly) && !(indicator & 2)) return;
  if (!setImage && (r->flags & kImagesOnly) && !(indicator & 2)) return;
  if (r->callback)
    r->callback(r->closure, r->form, rti->fields.data(), rti->numbers.data(), rti->offsets.data(),
                rti->lengths.data(), count, msgType, indicator);
}

}  // namespace

int nrti_first_use() {
  if (!rti) {
    rti = new (std::nothrow) RtiState();
    if (!rti) return LUME_ERROR_OUT_OF_MEMORY;
    NOX_listOp_Init(&rti->records);
    freeList_Create(&rti->free, 200, sizeof(Rti_node));
    nrti_last_subject[0] = '\0';
    nrti_last_format = NOX_FORMAT_FORM;
  }
  return subsc_init();
}

Subsc_node* nrti_subscriber_of(Rti_node* r) { return r && r->self == r ? r->subscriber : nullptr; }

void nrti_reset_for_tests() {
  if (!rti) return;
  while (auto* r = reinterpret_cast<Rti_node*>(rti->records.first)) freeRecord(r);
  freeList_Destroy(&rti->free);
  free(rti->publishChannel);
  delete rti;
  rti = nullptr;
  free(nrti_vodad_buffer);
  nrti_vodad_buffer = nullptr;
}

extern "C" {

int nrti_subscribe(Rti_node** out, const char* subject, int format, FORMCLASS recordClass,
                   NrtiCallback cb, void* closure, int requestFlags, void*, int wildcardImages,
                   int imagesOnly) {
  if (!out) return 1;
  *out = nullptr;
  int r = nrti_first_use();
  if (r != 0) return r;
  if (!subject || format != NOX_FORMAT_FORM || strlen(subject) > LUME_SUBJECT_MAX_TEXT) return 1;
  auto* rec = static_cast<Rti_node*>(freeList_Alloc(&rti->free));
  if (!rec) return 2;
  memset(rec, 0, sizeof *rec);
  // Without a record class there is no form and no view yet; nrti_NoxCallback creates the form
  // from the first record's type.
  if (recordClass) {
    rec->form = form_create(recordClass);
    if (!rec->form) {
      NoxOutput.Out("Error in form create, error num is %d\n", f_error);
      // The record is not on the list yet, so the slot goes back directly and not through
      // freeRecord, which would unlink it.
      freeList_Return(&rti->free, rec);
      return 1;
    }
  }
  rec->self = rec;
  snprintf(rec->subject, sizeof rec->subject, "%s", subject);
  rec->callback = cb;
  rec->closure = closure;
  rec->format = format;
  rec->recordClass = recordClass;
  rec->flags = static_cast<uint32_t>(requestFlags & 0xFF) | (wildcardImages ? kWildcardImages : 0) |
               (subject_has_wildcards(subject, Delimiter) ? kWildcards : 0) |
               (imagesOnly ? kImagesOnly : 0);
  NOX_listOp_Append(&rti->records, rti->records.last, rec);
  const uint16_t* view = nullptr;
  int viewLength = 0;
  if (rec->form) {
    viewcache_add(&view, &viewLength, rec->form);
    // viewLength is in bytes, two for each id and two for the closing zero, so 499 ids give 1000
    // and pass while 500 give 1002 and are refused.
    if (viewLength > kMaxView) {
      // Refused rather than sent: a request cannot carry it.
      NoxOutput.Out("Viewlen too large\n");
      freeRecord(rec);
      return LUME_ERROR_DATA_TOO_LONG;
    }
  }
  r = lume_subscribe(&rec->subscriber, subject, nrti_NoxCallback, rec, requestFlags, view,
                     viewLength);
  if (r != 0) {
    NoxOutput.Out("rti: lume_subscribe() returns %s(%d)\n", lume_errstr(r), r);
    // The record goes: nothing will ever deliver to it.
    freeRecord(rec);
    return r;
  }
  *out = rec;
  return 0;
}

void nrti_NoxCallback(const char* subject, void* data, uint16_t length, int8_t msgType,
                      void* closure, uint8_t indicator) {
  (void)msgType;
  auto* r = static_cast<Rti_node*>(closure);
  if (!rti || !r || r->self != r || !data || length < 8 + VODAD_CONTROL_SIZE) return;
  auto* d = static_cast<unsigned char*>(data);
  int kind = static_cast<int>(be32(d));
  // The word at offset 4 counts the bytes after the first eight, so a 100-byte record must hold 92
  // there.
  if ((kind != VODAD_KIND && kind != VODAD_ORDERED_KIND) || be32(d + 4) + 8 != length) return;
  // The control block starts at offset 8 as four pairs of 16-bit id and value, which puts the
  // values at 10, 14, 18 and 22.
  int type = be16(d + 10), recType = be16(d + 14), seq = be16(d + 18), status = be16(d + 22);
  FORMCLASS recClass =
      recType ? formclass_get_handle_by_id(recType) : formclass_get_handle_by_name("LINE");
  if (!recType && !recClass) {
    NoxOutput.Out("NOX (nrti): Invalid record type  %d in nrti callback \n", recType);
    NoxOutput.Out("NOX (nrti): Install a wqt_record named LINE to fix this\n");
    return;
  }
  bool wild = (r->flags & kWildcards) != 0;
  // Only an item subscribed without a class changes its form. An existing form is replaced on type
  // 0 or 8 or for a wildcard, and then only if the record's class id differs; other updates go
  // into the current form.
  if (!r->recordClass) {
    bool replace = !r->form || type == 0 || type == 8 || wild;
    if (replace &&
        (!r->form ||
         static_cast<uint32_t>(form_get(r->form, FORM_ID) & FORM_ID_MASK) !=
             static_cast<uint32_t>(
                 recType ? recType : formclass_get(recClass, FORMCLASS_ID) & FORM_ID_MASK))) {
      if (!recClass) {
        NoxOutput.Out("NOX (nrti): Invalid record type %d in nrti callback \n", recType);
        return;
      }
      // The new form is made before the old one is destroyed, so a failed create leaves the item
      // with the form it had.
      FORM f = form_create(recClass);
      if (!f) return;
      if (r->form) form_destroy(r->form);
      r->form = f;
    }
  }
  if (!r->form) return;
  snprintf(nrti_last_subject, sizeof nrti_last_subject, "%s", subject ? subject : "");
  nrti_last_type = indicator;
  nrti_last_datalen = length;
  nrti_last_format = NOX_FORMAT_FORM;
  nrti_msg_type = type;
  nrti_rec_type = recType;
  nrti_seqno = seq;
  nrti_status = status;
  // If realloc fails the previous copy stays and delivery goes on, because decoding reads d and
  // not the copy.
  if (auto* copy = static_cast<unsigned char*>(realloc(nrti_vodad_buffer, length))) {
    nrti_vodad_buffer = copy;
    memcpy(copy, d, length);
    NoxMsg::SetU32(reinterpret_cast<char*>(copy), NOXMSG_FMT_VODAD);
  }
  // For an exact subject this takes the image away, so nrti_getform returns null until a new one
  // is decoded. The application is not called; the subject is requested again if the subscriber
  // had received an image.
  if (!wild && (type == 11 || (type == 4 && status == 9))) {
    r->flags &= ~kImage;
    NoxOutput.Out("Nox (nrti): Unexpected DELETE message received for %s\n", r->subject);
    Subsc_node* s = r->subscriber;
    if (s && s->self == s && s->imageReceived) resubscribe(s->subject, 0);
    return;
  }
  // Wildcard items never pass this test, so they never gain kImage and nrti_getform returns null
  // for them.
  if (!wild && !(r->flags & kImage) && (indicator == 2 || indicator == 16)) {
    decodeAndDeliver(r, d, length, kind, type, indicator, true);
    return;
  }
  if (wild && nox_ignore_nosubs_for_wildcards && type == 4 && status == 9) return;
  bool deliver = (r->flags & kImage) || type == 9 || type == 4 ||
                 (wild && (indicator != 2 || !(r->flags & kWildcardImages)));
  if (deliver) decodeAndDeliver(r, d, length, kind, type, indicator, false);
}

int nrti_unsubscribe(Rti_node* r) {
  if (!rti || !r || r->self != r) return 4;
  int result = 0;
  Subsc_node* s = r->subscriber;
  // A subscriber that is already waiting to be freed is left alone. The cancel request goes out
  // before the destroy because it reads s->subject.
  if (s && s->self == s && !s->freePending) {
    if (!(s->flags & 1)) send_subsc_request(s->subject, LUME_CODE_CANCEL);
    result = subsc_node_destroy(s);
  }
  r->callback = nullptr;
  r->closure = nullptr;
  r->flags &= ~kImage;
  freeRecord(r);
  return result;
}

FORM nrti_getform(Rti_node* r) {
  if (nrti_first_use() != 0 || !r || r->self != r) return nullptr;
  return (r->flags & kImage) ? r->form : nullptr;
}

int nrti_publish(const char* subject, int format, FORMCLASS recordClass, void* data,
                 int bufferLength, void*, int kind, int msgType, int recType, int seqNo, int status,
                 int updates, const uint16_t* ids, const uint16_t* offsets, const uint16_t* lengths,
                 const unsigned char* const* updateData) {
  // One static buffer serves all calls, so two publishes must not overlap. lume_publish copies the
  // body into its own packet buffer.
  static unsigned char body[VODAD_PAGE_MAX];
  int n = 0, r;
  if (kind == 2) {
    r = construct_page_vodad(body, &n, recordClass, msgType, recType, seqNo, status, updates, ids,
                             offsets, lengths, updateData);
  } else if (format == NOX_FORMAT_BUFFER) {
    r = buffer_to_vodad(body, &n, recordClass, data, bufferLength);
  } else if (format == NOX_FORMAT_FORM) {
    // kind is passed as noHeader, so a nonzero kind with message type, record type, sequence
    // number and status all 0 sends no control block.
    r = form_to_vodad(body, sizeof body, &n, recordClass, data, kind, msgType, recType, seqNo,
                      status);
  } else {
    return 7;
  }
  if (r != 0) return r;
  return lume_publish(subject, body, n, nullptr);
}

int lume_publish(const char* subject, const void* data, int length, const char* destination) {
  if (nrti_first_use() != 0) return LUME_ERROR_CHAN_INIT_FAILED;
  // The channel is made once and kept, so destination counts only on the call that creates it. The
  // duplicate belongs to rti and is freed in nrti_reset_for_tests.
  if (!rti->publishChannel) {
    if (chan_Init() != 0) return LUME_ERROR_CHAN_INIT_FAILED;
    ChannelValue* cv = chan_MakeChannel("dov", destination && *destination ? destination : nullptr);
    if (!cv) return LUME_ERROR_BAD_CHANNEL;
    rti->publishChannel = NoxChannels::DupChannel(cv);
    if (!rti->publishChannel) return LUME_ERROR_BAD_CHANNEL;
  }
  if (rti->lumeToken < 0) rti->lumeToken = chan_ServiceToken("lume");
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t s = 0;
  LUME_PackSubject(nullptr, subject, comm, &s);
  if (s == 0) return LUME_ERROR_SUBJECT_TOO_LONG;
  // Rounds the end of the subject up to a multiple of 4. With s of 9, 14 + 9 + 3 is 26 and the
  // body starts at 24; the offset stored below is then 24 - 14, or 10.
  int dataAt = (14 + s + 3) & ~3;
  if (length < 0 || (length > 0 && !data) || dataAt + length > kPublishBuffer ||
      dataAt + length - 8 > 0xFFFF)
    return LUME_ERROR_DATA_TOO_LONG;
  unsigned char* p = rti->out;
  memset(p, 0, static_cast<size_t>(dataAt));
  p[0] = 0x8E;
  p[1] = 0x01;
  put16(p + 4, static_cast<uint32_t>(rti->lumeToken));
  put16(p + 6, 1);
  put16(p + 8, static_cast<uint32_t>(dataAt + length - 8));
  // Raised only once the size checks have passed, but also when Publish then fails. The counter is
  // 16 bits wide, so 65535 is followed by 0.
  put16(p + 10, ++rti->sequence);
  put16(p + 12, static_cast<uint32_t>(dataAt - 14));
  memcpy(p + 14, comm, s);
  if (length) memcpy(p + dataAt, data, static_cast<size_t>(length));
  // A feed handler sends its DROP and TRANSIENT records (the message type
  // is the value of the body's first entry) to the service manager.
  const ChannelValue* target = rti->publishChannel;
  if (hvr_feed_handler_mode() && length >= 4) {
    uint16_t type = qmx::support::loadBe16(p + dataAt + 2);
    if (type == 4 || type == 9) target = get_fh_to_hvr_cv();
  }
  NoxChannels* side = lumePubSide();
  int r = side ? side->Publish(target, p, static_cast<unsigned>(dataAt + length), 0) : -1;
  if (r != 0) {
    NoxOutput.Err("publish: error %d\n", r);
    return LUME_ERROR_BAD_CHANNEL;
  }
  return 0;
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
