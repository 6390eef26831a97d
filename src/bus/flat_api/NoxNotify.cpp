/*
 * Builds outgoing notify packets, parses incoming ones and hands the matching subjects to the
 * callbacks of registered records. A packet must be initialised before subjects and static
 * attributes go in; a flush assembles the separate buffers into one message, passes it to the
 * sender's function and rewinds to the first subject. On the receiving side channelSink and
 * notify_pkt_sink both end in deliver, which parses a packet once and then walks the record list.
 * Records, the list and the open channel slots share one process-wide state. In feed-handler mode
 * the manager link in NoxHvr brings in packets and status events, so opening and cancelling such a
 * record also starts and stops that link.
 */
#include "bus/flat_api/NoxNotify.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/NoxHvr.h"
#include "bus/sessions/NoxChannels.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

using support::loadBe16;
using support::loadBe32;
using support::storeBe16;
using support::storeBe32;

// The counts and attributes sit in buffers of their own because on the wire they follow the
// subjects, whose number is not known until the flush. `used` measures `pkt` alone, so each size
// check has to add the other lengths.
struct NotifyPacket {
  int initialised;
  unsigned char pkt[NOTIFY_MAX_PKT_SIZE];
  int bodyPos;
  int countPos;
  int firstSubjectPos;
  int used;
  int subjectCount;
  void* channel;
  NotifySendFunc send;
  char subject[64];
  unsigned char* countBuf;  // attribute 1 being filled
  int countLen;             // bytes of counts (2 per subject)
  unsigned char* staticBuf;
  int staticLen;
  unsigned char* optBuf;
  int optLen;
  uint8_t flags;
};

// Plain data on purpose: records are cleared with memset, so a member with a constructor must not
// be added. A record is live while `self` holds its own address and a callback is set; clearing it
// therefore kills it. `text` and `channelText` are strdup copies that the record owns.
struct NotifyRecord {
  void* next;  // the flat API's handle head
  void* prev;
  NotifyRecord* self;
  int handleKind;  // 0: a notification handle
  char* text;
  char* channelText;
  lume_subject channelSubject;
  lume_subject pattern;
  uint8_t mask;
  uint32_t attrMask;
  int kind;
  NotifyCallback callback;
  void* closure;
};

namespace {

// A notification channel listened to; its closure is the slot, so the
// channel outlives the record that opened it.
struct ChannelSlot {
  char text[64];
  lume_subject subject;
  ChannelValue* copy;
  NoxChannels* channels;
};

// The slots form a fixed array because Subscribe is given a slot's address as its closure, and a
// growing vector would move it. The pool is a deque for the same reason: appending leaves existing
// records where they are.
struct NotifyState {
  bool started = false;
  // Records come from blocks and are never given back, so a stale
  // reference reads a cleared record.
  std::deque<NotifyRecord> pool;
  std::vector<NotifyRecord*> freeRecords;
  std::vector<NotifyRecord*> list;
  ChannelSlot slots[NOTIFY_MAX_CHANNELS];
  int slotCount = 0;
  bool feedHandler = false;
  // Raised whenever the list changes, so a walk knows to re-check.
  unsigned changes = 0;
};

// Allocated once and never deleted, so a callback that runs while static objects are being
// destroyed at exit still finds it.
NotifyState& state() {
  static NotifyState* s = new NotifyState;
  return *s;
}

// Passes two arguments even when the format has one %s; printf ignores the surplus one.
void trace(FILE* file, int flag, const char* format, const char* name, const char* arg = nullptr) {
  if (!flag || !file) return;
  fprintf(file, format, name ? name : "", arg ? arg : "");
  fflush(file);
}

// Misuse: the message goes to the trace file when tracing and always to
// the bus error output.
void misuse(FILE* file, int flag, const char* format, const char* name) {
  if (flag && file) {
    fprintf(file, format, name ? name : "");
    fflush(file);
  }
  NoxOutput.Err(format, name ? name : "");
}

int even(int n) { return (n + 1) & ~1; }
// Rounds up to a multiple of 4: 18 becomes 20, 20 stays 20.
int four(int n) { return (n + 3) & ~3; }

// An upper bound on the finished packet. The counts attribute has a 4-byte header and is present
// only with subjects; the last 4 cover the 2-byte terminator and at most one byte of padding after
// the subjects.
int pendingLength(const NotifyPacket* p) {
  return p->used + (p->subjectCount ? 4 + p->countLen : 0) + p->staticLen + p->optLen + 4;
}

// Grows the pool by 200 records at a time. If memory runs out partway, the records already made
// are still used, and null comes back only when there are none.
NotifyRecord* takeRecord() {
  NotifyState& s = state();
  if (s.freeRecords.empty()) {
    try {
      for (int i = 0; i < 200; ++i) {
        s.pool.emplace_back();
        memset(&s.pool.back(), 0, sizeof(NotifyRecord));
        s.freeRecords.push_back(&s.pool.back());
      }
    } catch (const std::bad_alloc&) {
      if (s.freeRecords.empty()) return nullptr;
    }
  }
  NotifyRecord* r = s.freeRecords.back();
  s.freeRecords.pop_back();
  memset(r, 0, sizeof *r);
  return r;
}

// Clearing the record makes notify_record_alive false for any pointer still held to it. The next
// takeRecord hands out the most recently released record first, so a caller must not use a handle
// after cancelling it. The record has to be off the list before it gets here.
void releaseRecord(NotifyRecord* r) {
  NotifyState& s = state();
  free(r->text);
  free(r->channelText);
  memset(r, 0, sizeof *r);
  s.freeRecords.push_back(r);
}

void unlink(NotifyRecord* r) {
  NotifyState& s = state();
  for (size_t i = 0; i < s.list.size(); ++i)
    if (s.list[i] == r) {
      s.list.erase(s.list.begin() + static_cast<long>(i));
      ++s.changes;
      return;
    }
}

void channelSink(void* data, unsigned len, void* user) {
  auto* slot = static_cast<ChannelSlot*>(user);
  if (!slot || !data) return;
  notify_sink_for_subject(data, static_cast<int>(len), slot->text);
}

// A parsed notice, pointing into the packet copy.
struct Parsed {
  int kind;
  uint8_t flags;
  std::string text[3];
  int32_t number;
  int subjectCount;
  int subjectsAt;
  bool hasCounts;
  const unsigned char* counts;
  bool hasAttr2;
  uint32_t attr2;
  bool hasAttr3;
  uint32_t attr3;
  uint8_t attr4;
};

// Leaves `*at` just past the text. The stored length includes the NUL, but the text is cut at the
// first NUL within it; a length of 0 gives an empty string.
bool readText(const unsigned char* p, int len, int* at, std::string* out) {
  if (*at + 2 > len) return false;
  int n = loadBe16(p + *at);
  *at += 2;
  if (n > len - *at) return false;
  const char* t = reinterpret_cast<const char*>(p + *at);
  out->assign(t, strnlen(t, static_cast<size_t>(n)));
  *at += n;
  return true;
}

// Checks the header against the channel subject and reads the body; false
// for anything malformed.
bool parseNotice(const unsigned char* p, int len, const unsigned char* channelSubject,
                 Parsed* out) {
  if (len < 8 || p[0] != 0x2E || p[1] != 0x03 || p[2] != 2 || p[4] != NOTIFY_KIND_PACKET)
    return false;
  int subjLen = loadBe16(p + 6);
  if (subjLen > len - 8) return false;
  lume_subject packed;
  int consumed = 0;
  if (LUME_UnpackSubject(packed, nullptr, p + 8, subjLen, &consumed) != 0) return false;
  // The packet names the subject it was sent on; one that does not match the channel it arrived on
  // is dropped.
  if (channelSubject && !subject_match(packed, channelSubject)) return false;
  int at = four(8 + subjLen);
  if (at + 4 > len || p[at] != 2) return false;
  bool attrs = p[at + 1] == 2;
  out->kind = p[at + 2];
  out->flags = p[at + 3];
  at += 4;
  for (int i = 0; i < 3; ++i) {
    if (i) at = even(at);
    if (!readText(p, len, &at, &out->text[i])) return false;
  }
  at = four(at);
  // The 6 bytes are the u32 number and the u16 subject count, checked together before either is
  // read.
  if (at + 6 > len) return false;
  out->number = static_cast<int32_t>(loadBe32(p + at));
  out->subjectCount = loadBe16(p + at + 4);
  at += 6;
  // Remembered so that deliver can walk the subjects again for each record.
  out->subjectsAt = at;
  out->hasCounts = out->hasAttr2 = out->hasAttr3 = false;
  out->counts = nullptr;
  out->attr4 = 0;
  // Every subject must lie within the packet.
  for (int i = 0; i < out->subjectCount; ++i) {
    int used = 0;
    if (LUME_UnpackSubject(nullptr, nullptr, p + at, len - at, &used) != 0) return false;
    at += used;
  }
  if (!attrs) return true;
  at = even(at);
  // A packet that ends without the 0 terminator is accepted, provided its last attribute is whole.
  // When a type occurs twice, the later one wins.
  while (at + 2 <= len) {
    int type = loadBe16(p + at);
    if (type == 0) break;
    if (at + 4 > len) return false;
    int l = loadBe16(p + at + 2);
    const unsigned char* v = p + at + 4;
    if (l > len - at - 4) return false;
    switch (type) {
      case NOTIFY_ATTR_COUNTS:
        // The counts pair with the subjects by index, so the length must be exact: 3 subjects need
        // 6 bytes. deliver relies on this and reads the counts without a bounds check.
        if (l != 2 * out->subjectCount) {
          NoxOutput.Err("\nnotify_pkt_sink: Error. subsc_count array != num_of_subjects\n");
          return false;
        }
        out->hasCounts = true;
        out->counts = v;
        break;
      case NOTIFY_ATTR_U32_A:
        // A longer value passes, and its first 4 bytes are read.
        if (l < 4) return false;
        out->hasAttr2 = true;
        out->attr2 = loadBe32(v);
        break;
      case NOTIFY_ATTR_U32_B:
        if (l < 4) return false;
        out->hasAttr3 = true;
        out->attr3 = loadBe32(v);
        break;
      case NOTIFY_ATTR_U8:
        if (l < 1) return false;
        out->attr4 = v[0];
        break;
      default:
        NoxOutput.Err("\nnotify_pkt_sink(): Unknown opt_attr_type - %d\n", type);
        break;
    }
    at = even(at + 4 + l);
  }
  return true;
}

// Parses once, then filters the subjects for each record on its own, so one packet can reach
// several records, each with a different selection. The notice and its text pointers are reused
// for the next packet: a callback must copy whatever it wants to keep.
void deliver(const unsigned char* p, int len, const unsigned char* channelSubject) {
  static Parsed parsed;
  if (!parseNotice(p, len, channelSubject, &parsed)) return;
  static NotifyNotice* notice = new NotifyNotice;
  NotifyState& s = state();
  // Without attribute 3 this is just the notice flags, since `attr3` may then be stale.
  uint32_t flagsOr = parsed.flags | (parsed.hasAttr3 ? parsed.attr3 : 0);
  // A snapshot of the list: a callback may open or cancel records.
  std::vector<NotifyRecord*> records = s.list;
  for (NotifyRecord* r : records) {
    // An earlier callback may have cancelled this record. The pool never frees memory, so the
    // pointer can still be read, and a cleared record fails this test.
    if (!notify_record_alive(r)) continue;
    bool listed = false;
    for (NotifyRecord* l : s.list) listed = listed || l == r;
    if (!listed) continue;
    if (r->self != r) {
      NoxOutput.Err("Bad notify node in notify list\n");
      continue;
    }
    if (r->kind != parsed.kind) continue;
    int at = parsed.subjectsAt;
    int count = 0;
    // Calls the record with the subjects gathered so far and starts again at 0. The callback may
    // cancel the record, so callers must test it again before touching it.
    auto flush = [&](NotifyRecord* rec) {
      notice->event = NOTIFY_EVENT_NOTICE;
      notice->closure = rec->closure;
      notice->kind = rec->kind;
      notice->count = count;
      // A sent value of 0xFFFFFFFF looks the same to the callback as an absent attribute.
      notice->attr2 = parsed.hasAttr2 ? static_cast<int32_t>(parsed.attr2) : -1;
      notice->attr4 = parsed.attr4;
      rec->callback(rec, notice);
      count = 0;
    };
    for (int i = 0; i < parsed.subjectCount; ++i) {
      lume_subject packed;
      char printable[LUME_SUBJECT_SIZE];
      int used = 0;
      if (LUME_UnpackSubject(packed, printable, p + at, len - at, &used) != 0) break;
      at += used;
      bool flagsMatch = (parsed.flags & r->mask) != 0;
      bool attrMatch = parsed.hasAttr3 && (parsed.attr3 & r->attrMask) != 0;
      // The subject must match the pattern, and in addition one of the two masks must share a bit
      // with the packet. Flags 5 with mask 4 pass; flags 5 with mask 2 pass only if attribute 3
      // shares a bit with `attrMask`.
      if (!subject_match(packed, r->pattern) || !(flagsMatch || attrMatch)) continue;
      NotifySubject& ns = notice->subjects[count++];
      snprintf(ns.subject, sizeof ns.subject, "%.63s", printable);
      ns.flags = parsed.flags;
      // Indexed by the position in the packet, not among the matches: if the third subject is the
      // first to match, it goes into subjects[0] but takes its count from byte 4.
      ns.count = parsed.hasCounts ? loadBe16(parsed.counts + 2 * i) : 0;
      ns.text1 = parsed.text[0].c_str();
      ns.text2 = parsed.text[1].c_str();
      ns.text3 = parsed.text[2].c_str();
      ns.number = parsed.number;
      ns.flagsOrAttr3 = flagsOr;
      // The notice holds 1000 subjects: more go in further calls.
      if (count == NOTIFY_MAX_SUBJECTS_PER_CALL) {
        flush(r);
        // The pattern and masks of a cancelled record are gone, so the walk stops; the count is 0
        // by now, which skips the call below as well.
        if (!notify_record_alive(r)) break;
      }
    }
    // Delivers the remainder: 1200 matches arrive as 1000 and then 200. A record with no match is
    // not called.
    if (count > 0 && notify_record_alive(r)) flush(r);
  }
}

}  // namespace

extern "C" {

// Each side buffer is as large as a whole packet, so the checks on the combined length also keep
// every single buffer within bounds. calloc leaves `initialised` at 0, and additions are refused
// until init_notify_packet has run.
NotifyPacket* create_notify_packet(FILE* file, int flag, const char* name) {
  auto* p = static_cast<NotifyPacket*>(calloc(1, sizeof(NotifyPacket)));
  if (!p) {
    NoxOutput.Err("%s handle calloc failed\n", name ? name : "");
    return nullptr;
  }
  p->countBuf = static_cast<unsigned char*>(calloc(1, NOTIFY_MAX_PKT_SIZE));
  if (!p->countBuf) {
    NoxOutput.Err("%s notify packet subsc_cnt_buf calloc failed\n", name ? name : "");
    free(p);
    return nullptr;
  }
  p->optBuf = static_cast<unsigned char*>(calloc(1, NOTIFY_MAX_PKT_SIZE));
  if (!p->optBuf) {
    NoxOutput.Err("%s notify packet opt_attr_buf calloc failed\n", name ? name : "");
    free(p->countBuf);
    free(p);
    return nullptr;
  }
  p->staticBuf = static_cast<unsigned char*>(calloc(1, NOTIFY_MAX_PKT_SIZE));
  if (!p->staticBuf) {
    NoxOutput.Err("%s notify packet opt_attr_staticbuf calloc failed\n", name ? name : "");
    free(p->optBuf);
    free(p->countBuf);
    free(p);
    return nullptr;
  }
  trace(file, flag, "%s: Created notify packet \n", name);
  return p;
}

// With a packed subject of 10 bytes the header ends at 18, gets 2 zero bytes and reports a length
// of 20. The body can then start on a multiple of 4.
int init_tkr_admin_header(unsigned char* buffer, int bufferSize, const char* subject,
                          int packetKind, FILE* file, int flag, const char* name, int* lengthOut) {
  if (!buffer || bufferSize < NOTIFY_HEADER_MIN_BUFFER) return -1;
  uint16_t n = 0;
  LUME_PackSubject(nullptr, subject, buffer + 8, &n);
  // A length of 0 is how a subject that could not be packed shows up here.
  if (n == 0) return -1;
  buffer[0] = 0x2E;
  buffer[1] = 0x03;
  buffer[2] = 2;
  buffer[3] = 0;
  buffer[4] = static_cast<unsigned char>(packetKind);
  buffer[5] = 0;
  storeBe16(buffer + 6, n);
  int len = four(8 + n);
  memset(buffer + 8 + n, 0, static_cast<size_t>(len - 8 - n));
  if (lengthOut) *lengthOut = len;
  if (flag && file) {
    fprintf(file, "%s: Initialized tkr_admin header for %s - len = %d\n", name ? name : "",
            subject ? subject : "", len);
    fflush(file);
  }
  return 0;
}

// Writes everything that comes before the subjects and keeps the offsets needed later. Static
// attributes are forgotten here, so they must be added after this call, not before.
int init_notify_packet(NotifyPacket* p, const char* subject, int noticeKind, int noticeFlags,
                       const char* text1, const char* text2, const char* text3, int32_t number,
                       void* channel, NotifySendFunc send, FILE* file, int flag, const char* name) {
  if (!p || !send) {
    NoxOutput.Err("%s: init_notify_packet(): no packet or send function\n", name ? name : "");
    return -1;
  }
  int at = 0;
  if (init_tkr_admin_header(p->pkt, NOTIFY_MAX_PKT_SIZE, subject, NOTIFY_KIND_PACKET, file, flag,
                            name, &at) != 0) {
    NoxOutput.Err("%s: init_notify_packet(): bad subject %s\n", name ? name : "",
                  subject ? subject : "(null)");
    return -1;
  }
  const char* texts[3] = {text1 ? text1 : "", text2 ? text2 : "", text3 ? text3 : ""};
  for (const char* t : texts)
    if (strlen(t) > static_cast<size_t>(NOTIFY_TEXT_MAX)) {
      NoxOutput.Err("%s: init_notify_packet(): text longer than %d\n", name ? name : "",
                    NOTIFY_TEXT_MAX);
      return -1;
    }
  p->bodyPos = at;
  p->pkt[at++] = 2;
  // Announces attributes even if none are added later; the receiver then finds just the
  // terminator.
  p->pkt[at++] = 2;
  p->pkt[at++] = static_cast<unsigned char>(noticeKind);
  p->pkt[at++] = static_cast<unsigned char>(noticeFlags);
  p->flags = static_cast<uint8_t>(noticeFlags);
  // Traced from the start of the body with texts "AB", "" and "": the first takes bytes 4 to 8,
  // the second starts at 10, the third at 14 and ends at 16. The number then goes to 20, the
  // subject count to 24 and the first subject to 26.
  for (int i = 0; i < 3; ++i) {
    if (i) {
      int e = even(at);
      memset(p->pkt + at, 0, static_cast<size_t>(e - at));
      at = e;
    }
    int n = static_cast<int>(strlen(texts[i])) + 1;
    storeBe16(p->pkt + at, static_cast<uint16_t>(n));
    memcpy(p->pkt + at + 2, texts[i], static_cast<size_t>(n));
    at += 2 + n;
  }
  int f = four(at);
  memset(p->pkt + at, 0, static_cast<size_t>(f - at));
  at = f;
  storeBe32(p->pkt + at, static_cast<uint32_t>(number));
  at += 4;
  // The count is not known yet; its place is kept and flush_notify_packet fills it in.
  p->countPos = at;
  storeBe16(p->pkt + at, 0);
  at += 2;
  p->firstSubjectPos = at;
  p->used = at;
  p->subjectCount = 0;
  p->countLen = 0;
  p->optLen = 0;
  p->staticLen = 0;
  p->channel = channel;
  p->send = send;
  snprintf(p->subject, sizeof p->subject, "%s", subject);
  p->initialised = 1;
  trace(file, flag, "%s: Initialized notify packet for %s\n", name, subject);
  return 0;
}

// May send: when the subject does not fit, the subjects gathered so far go out first and this one
// starts the next packet. A failed send therefore shows up here as -1, with the new subject not
// added.
int add_subj_to_notify_packet(NotifyPacket* p, const char* subject, int count, FILE* file, int flag,
                              const char* name) {
  if (!p || !p->initialised) {
    misuse(file, flag, "%s: Trying to add to uninitialized notify packet\n", name);
    return -1;
  }
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(nullptr, subject, comm, &n);
  if (n == 0) {
    NoxOutput.Err("%s: Cannot add subject %s to notify packet\n", name ? name : "",
                  subject ? subject : "(null)");
    return -1;
  }
  int len = static_cast<int>(strlen(subject));
  // Of the 17 bytes, 2 are for the new count, 4 for the header of the counts attribute and 4 for
  // padding and terminator; the remaining 7 and the text length are for the packed subject. A
  // lambda, because the flush below changes the lengths it reads.
  auto needed = [&] { return p->used + p->countLen + p->staticLen + p->optLen + len + 17; };
  if (needed() > NOTIFY_MAX_PKT_SIZE) {
    if (p->subjectCount > 0 && flush_notify_packet(p, file, flag, name) != 0) return -1;
    // Even an empty packet has no room: the static attributes fill it.
    if (needed() > NOTIFY_MAX_PKT_SIZE) {
      NoxOutput.Err("%s: no room for subject %s in notify packet\n", name ? name : "", subject);
      return -1;
    }
  }
  memcpy(p->pkt + p->used, comm, n);
  p->used += n;
  storeBe16(p->countBuf + p->countLen, static_cast<uint16_t>(count));
  p->countLen += 2;
  ++p->subjectCount;
  trace(file, flag, "%s: Added subject %s to notify packet\n", name, subject);
  return 0;
}

// The attribute is repeated in every packet until the next init_notify_packet, because a flush
// leaves `staticLen` alone.
int add_opt_static_attr_to_notify_packet(NotifyPacket* p, int type, int length, uint32_t value,
                                         FILE* file, int flag, const char* name) {
  if (!p || !p->initialised) {
    misuse(file, flag, "%s: Trying to add_opt_attr.. to uninitialized notify packet\n", name);
    return -1;
  }
  if (type != NOTIFY_ATTR_U32_A && type != NOTIFY_ATTR_U32_B && type != NOTIFY_ATTR_U8) {
    NoxOutput.Err("%s: add_opt_static_attr(): ERROR. Unknown type %d\n", name ? name : "", type);
    return -1;
  }
  (void)length;
  // Type and length take 4 bytes, the value 1 or 4. The single byte is padded to 2, which keeps
  // every attribute, and the terminator, at an even offset.
  int size = type == NOTIFY_ATTR_U8 ? 6 : 8;
  auto needed = [&] { return p->used + p->countLen + p->staticLen + p->optLen + size + 8; };
  if (needed() > NOTIFY_MAX_PKT_SIZE) {
    if (p->subjectCount > 0 && flush_notify_packet(p, file, flag, name) != 0) return -1;
    if (needed() > NOTIFY_MAX_PKT_SIZE) {
      NoxOutput.Err("%s: no room for attribute %d in notify packet\n", name ? name : "", type);
      return -1;
    }
  }
  unsigned char* a = p->staticBuf + p->staticLen;
  storeBe16(a, static_cast<uint16_t>(type));
  if (type == NOTIFY_ATTR_U8) {
    storeBe16(a + 2, 1);
    a[4] = static_cast<unsigned char>(value);
    a[5] = 0;
  } else {
    storeBe16(a + 2, 4);
    storeBe32(a + 4, value);
  }
  p->staticLen += size;
  return 0;
}

// Puts the message together in `pkt` behind the subjects, in the order counts, attributes,
// terminator. With no subjects it still sends a packet, with a subject count of 0.
int flush_notify_packet(NotifyPacket* p, FILE* file, int flag, const char* name) {
  if (!p || !p->initialised) {
    if (flag && file) misuse(file, flag, "%s: Trying to flush uninitialized notify packet\n", name);
    misuse(nullptr, 0, "%s: Trying to flush uninitialized notify packet\n", name);
    return -1;
  }
  int total = pendingLength(p);
  if (total > NOTIFY_MAX_PKT_SIZE) {
    NoxOutput.Err(
        "\nlumelib: flush_notify_packet(): packet len greater than MAX_NOTIFY_PKT_SIZE\n");
    return -1;
  }
  storeBe16(p->pkt + p->countPos, static_cast<uint16_t>(p->subjectCount));
  int at = even(p->used);
  memset(p->pkt + p->used, 0, static_cast<size_t>(at - p->used));
  if (p->subjectCount > 0) {
    storeBe16(p->pkt + at, NOTIFY_ATTR_COUNTS);
    storeBe16(p->pkt + at + 2, static_cast<uint16_t>(p->countLen));
    memcpy(p->pkt + at + 4, p->countBuf, static_cast<size_t>(p->countLen));
    at += 4 + p->countLen;
  }
  memcpy(p->pkt + at, p->staticBuf, static_cast<size_t>(p->staticLen));
  at += p->staticLen;
  memcpy(p->pkt + at, p->optBuf, static_cast<size_t>(p->optLen));
  at += p->optLen;
  storeBe16(p->pkt + at, 0);
  at += 2;
  int result = p->send(p->channel, p->pkt, at);
  if (flag && file) {
    fprintf(file, "\n%s: %s, %d notified ok count=%d\n", name ? name : "", p->subject, p->flags,
            p->subjectCount);
    fflush(file);
  }
  // Rewinds whether or not the send succeeded, so flushing again does not retry the lost subjects.
  // Header, texts, number and static attributes stay in place for the next batch.
  p->used = p->firstSubjectPos;
  p->subjectCount = 0;
  p->countLen = 0;
  p->optLen = 0;
  return result == 0 ? 0 : -1;
}

// Closes the packet after its last flush: on success it has to be initialised again before
// anything can be added. After a failure it stays open.
int send_notify_packet(NotifyPacket* p, FILE* file, int flag, const char* name) {
  int r = flush_notify_packet(p, file, flag, name);
  if (r != 0) return r;
  p->initialised = 0;
  trace(file, flag, "%s: Notify packet sent ok\n", name);
  return 0;
}

// Frees without sending, so subjects not yet flushed are lost. The caller's pointer becomes null,
// which makes a second call harmless.
void destroy_notify_packet(NotifyPacket** ref) {
  if (!ref || !*ref) return;
  NotifyPacket* p = *ref;
  free(p->countBuf);
  free(p->optBuf);
  free(p->staticBuf);
  free(p);
  *ref = nullptr;
}

// Fills in a record, makes sure its source of packets is open and only then puts it on the list,
// so a failure leaves no listed record behind and a null handle in `out`.
int lume_notify(void** out, const char* subject, int mask, NotifyCallback callback, void* closure,
                int kind, int attrMask, NoxChannels* channels) {
  NotifyState& s = state();
  if (out) *out = nullptr;
  // One manager registration at a time; lume_notify_cancel of that record clears the flag.
  if (kind != 0 && s.feedHandler) return 1;
  if (!callback) return 2;
  if (!s.started) {
    if (!channels && chan_Init() != 0) return 5;
    s.started = true;
  }
  if (!channels) channels = chan_DefaultNoxChannels();
  if (!channels) return 5;
  const char* text = subject ? subject : "...";
  SubjectParts parts;
  if (lume_parse_subject(text, '.', &parts) != 0) return 2;
  NotifyRecord* r = takeRecord();
  if (!r) return 2;
  r->text = strdup(text);
  char channelText[64];
  if (kind != 0) {
    snprintf(channelText, sizeof channelText, "HVR...FH");
  } else {
    // The parts are pointer and length, hence the bounded format. A subject "ABC.X.Y.Z" listens on
    // "ABC...NOTIFY", so all records of one service use the same channel.
    snprintf(channelText, sizeof channelText, "%.*s...NOTIFY", static_cast<int>(parts.length[0]),
             parts.part[0]);
  }
  r->channelText = strdup(channelText);
  if (!r->text || !r->channelText) {
    releaseRecord(r);
    return 2;
  }
  SubjectParts_ToSubject(&parts, r->pattern);
  SubjectParts channelParts;
  if (lume_parse_subject(channelText, '.', &channelParts) != 0) {
    releaseRecord(r);
    return 2;
  }
  SubjectParts_ToSubject(&channelParts, r->channelSubject);
  r->mask = static_cast<uint8_t>(mask);
  r->attrMask = static_cast<uint32_t>(attrMask);
  r->kind = kind;
  r->callback = callback;
  r->closure = closure;
  r->self = r;

  if (kind != 0) {
    std::string service(parts.part[0], parts.length[0]);
    // The record must be complete, `self` included, before it is passed on: notify_pkt_sink drops
    // packets for a record that is not alive.
    int rc = hvr_comm_init(service.c_str(), notify_pkt_sink, status_sink, r, channels);
    if (rc != 0) {
      NoxOutput.Err("hvr_comm_init returns %s\n", lume_errstr(rc));
      releaseRecord(r);
      return 22;
    }
    s.feedHandler = true;
  } else {
    bool open = false;
    // Compared by text, so a second record for the same service adds no subscription. Cancelling
    // records does not close the channel either, and a later record finds it still open.
    for (int i = 0; i < s.slotCount; ++i) open = open || strcmp(s.slots[i].text, channelText) == 0;
    if (!open) {
      if (s.slotCount >= NOTIFY_MAX_CHANNELS) {
        NoxOutput.Err("Err: Max sources for notification exceeded\n");
        releaseRecord(r);
        return 2;
      }
      // The slot is claimed only when `slotCount` goes up at the end; after a failure the next
      // attempt clears and reuses it.
      ChannelSlot& slot = s.slots[s.slotCount];
      memset(&slot, 0, sizeof slot);
      snprintf(slot.text, sizeof slot.text, "%s", channelText);
      memcpy(slot.subject, r->channelSubject, sizeof slot.subject);
      uint32_t sel = lume_subject_selector(channelText, '.', 1, NOTIFY_CHANNEL_CLASS);
      ChannelValue cv;
      lumeChannelValue(sel, &cv);
      ChannelValue* copy = nullptr;
      int rc = channels->Subscribe(&cv, channelSink, &slot, &copy);
      if (rc != 0) {
        NoxOutput.Err("lume_notify: channels subscribe returns %d\n", rc);
        releaseRecord(r);
        return 5;
      }
      // Accepts the subscription only if the channel returned has the selector asked for;
      // otherwise it is given back.
      if (!copy || cv_Selector(copy) != sel) {
        if (copy) channels->Unsubscribe(copy);
        releaseRecord(r);
        return 22;
      }
      slot.copy = copy;
      slot.channels = channels;
      ++s.slotCount;
    }
  }
  s.list.push_back(r);
  ++s.changes;
  if (out) *out = r;
  return 0;
}

int lume_notify_cancel(void* handle) {
  auto* r = static_cast<NotifyRecord*>(handle);
  if (!notify_record_alive(r)) return 1;
  NotifyState& s = state();
  // The link holds this record, so it has to be shut down before the record is cleared.
  if (r->kind != 0 && hvr_registration_record() == r) {
    hvr_comm_term();
    s.feedHandler = false;
  }
  unlink(r);
  releaseRecord(r);
  return 0;
}

// The record supplies just the channel subject to check against; delivery still goes through the
// whole list, and the packet's notice kind picks the receivers.
void notify_pkt_sink(const void* packet, int length, NotifyRecord* record) {
  if (!packet || length <= 0 || !notify_record_alive(record)) return;
  deliver(static_cast<const unsigned char*>(packet), length, record->channelSubject);
}

// Translates the link's event numbers into those of the callback: 3 becomes 1, 5 becomes 3 and 1
// becomes 2. Others are ignored.
void status_sink(int event, void* closure) {
  (void)closure;
  int mapped;
  switch (event) {
    case HVR_STATUS_RESET:
      mapped = NOTIFY_EVENT_RESET;
      break;
    case HVR_STATUS_CACHE_SYNC:
      mapped = NOTIFY_EVENT_CACHE_SYNC;
      break;
    case HVR_STATUS_UP:
      mapped = NOTIFY_EVENT_MANAGER_UP;
      break;
    default:
      return;
  }
  NotifyState& s = state();
  // A copy, because a callback may cancel records and so change the list.
  std::vector<NotifyRecord*> records = s.list;
  for (NotifyRecord* r : records) {
    if (!notify_record_alive(r)) continue;
    if (r->self != r) {
      NoxOutput.Err("Bad notify node in notify list\n");
      continue;
    }
    // Manager events mean nothing to records that listen on a notification channel.
    if (r->kind == 0) continue;
    // Separate from the notice in deliver, so an event raised during a packet callback does not
    // overwrite the subjects that callback is reading.
    static NotifyNotice* notice = new NotifyNotice;
    notice->event = mapped;
    notice->closure = r->closure;
    notice->kind = r->kind;
    notice->count = 0;
    notice->attr2 = -1;
    notice->attr4 = 0;
    r->callback(r, notice);
  }
}

}  // extern "C"

bool notify_record_alive(const NotifyRecord* r) { return r && r->self == r && r->callback; }

int notify_record_kind(const NotifyRecord* r) { return notify_record_alive(r) ? r->kind : -1; }

int notify_channel_count() { return state().slotCount; }

void notify_sink_for_subject(const void* packet, int length, const char* channelSubject) {
  if (!packet || length <= 0) return;
  unsigned char* packed = make_subject_from_string(channelSubject, '.');
  if (!packed) return;
  lume_subject copy;
  memcpy(copy, packed, sizeof copy);
  deliver(static_cast<const unsigned char*>(packet), length, copy);
}

// Leaves both text pointers null, which releaseRecord can free without harm, and opens neither a
// channel nor a manager link.
NotifyRecord* notify_record_for_fuzzing(const char* pattern, int mask, uint32_t attrMask, int kind,
                                        NotifyCallback callback) {
  SubjectParts parts;
  if (lume_parse_subject(pattern, '.', &parts) != 0 || !callback) return nullptr;
  NotifyRecord* r = takeRecord();
  if (!r) return nullptr;
  SubjectParts_ToSubject(&parts, r->pattern);
  unsigned char* channel = make_subject_from_string(kind ? "HVR...FH" : "...", '.');
  memcpy(r->channelSubject, channel, sizeof r->channelSubject);
  r->mask = static_cast<uint8_t>(mask);
  r->attrMask = attrMask;
  r->kind = kind;
  r->callback = callback;
  r->self = r;
  state().list.push_back(r);
  return r;
}

void notify_reset_for_tests() {
  NotifyState& s = state();
  // lume_notify_cancel removes entries from the list, so the loop walks a copy.
  std::vector<NotifyRecord*> records = s.list;
  for (NotifyRecord* r : records) lume_notify_cancel(r);
  // Cancelling leaves the channels open, so they are closed here. The record pool is kept, and old
  // pointers still read cleared records.
  for (int i = 0; i < s.slotCount; ++i)
    if (s.slots[i].copy && s.slots[i].channels) s.slots[i].channels->Unsubscribe(s.slots[i].copy);
  s.slotCount = 0;
  s.feedHandler = false;
  s.started = false;
  hvr_reset_for_tests();
}

}  // namespace nox
}  // namespace qmx
