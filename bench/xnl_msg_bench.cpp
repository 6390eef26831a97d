// Wire messages against hand-written code doing the same work, in the same run.
//
// Cases: decode and encode of a refresh and of an update, each with a named
// key and a 100-byte field-list payload, against a reader and a writer of the
// same header fields written by hand (same room and length checks, same
// fields read into a record, payload located not copied); a deep copy into a
// new block and its release, against malloc, memcpy of the same bytes and
// free; a copy into a caller's buffer against a memcpy of the same bytes; and
// the re-encoding of a message carrying a map of 1,000 field-list entries
// against lynxEncodeMsg of the same message. Each case counts the mallocs of
// its subject: none for decode, encode and a copy into a caller's buffer, one
// for a copy into a new block. The last lines give each ratio as the median
// (min-max) over interleaved repetitions.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "wire/messages/xnlMsg.h"

// Every malloc of the process passes through here (operator new included).
static std::atomic<long> g_allocs{0};
// This is glibc's own allocator under its internal name. The replacement below has to forward
// through it, since calling malloc there would call itself.
extern "C" void* __libc_malloc(size_t n);
// Only malloc is replaced. Blocks still come from glibc's heap, so the library's free matches
// them.
extern "C" void* malloc(size_t n) {
  // Relaxed order is enough because only the total matters. The counter is constant-initialised,
  // so mallocs made during static initialisation are counted properly too.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

namespace {

// ---------------------------------------------------------------------------
// Fixtures.

std::vector<char> fieldListPayload(size_t target) {
  // flags, count, then fields of a 2-byte id, a 1-byte length and 6-7 bytes,
  // `target` bytes in all.
  size_t n = (target - 3) / 9, extra = (target - 3) % 9;
  // For a target of 100, n is 97 / 9 = 10 and extra is 7, so seven fields carry 7 bytes and three
  // carry 6: 3 + 10 * 9 + 7 = 100. The size is exact only while extra is no larger than n, as it
  // is for 100 and 40, and target must be at least 3.
  std::vector<char> p = {0x08, static_cast<char>(n >> 8), static_cast<char>(n)};
  for (size_t k = 0; k < n; ++k) {
    size_t len = 6 + (k < extra ? 1 : 0);
    p.push_back(static_cast<char>((k + 1) >> 8));
    p.push_back(static_cast<char>(k + 1));
    p.push_back(static_cast<char>(len));
    for (size_t i = 0; i < len; ++i) p.push_back(static_cast<char>('a' + (k + i) % 26));
  }
  return p;
}

// Both messages point into payload, which is declared first and so is filled before the
// constructor body takes its address. A copied Fixture would still point into the original's
// payload.
struct Fixture {
  std::vector<char> payload = fieldListPayload(100);
  XnlMsg refresh{};
  XnlMsg update{};
  std::vector<char> refreshWire, updateWire;
  std::vector<char> out = std::vector<char>(1 << 20);
  std::vector<char> ref = std::vector<char>(1 << 20);

  Fixture() {
    memset(&refresh, 0, sizeof refresh);
    XnlRefreshMsg& r = refresh.refreshMsg;
    r.msgBase.mClass = LYNX_MC_REFRESH;
    r.msgBase.mType = XNL_MT_MARKET_PRICE;
    r.msgBase.streamId = 5;
    r.msgBase.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    r.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
    // handEncode and handDecode do not test these flags: they treat flags as one byte and always
    // handle a sequence number, a group id and a key. Changing the set here means changing both of
    // them, or the byte comparison in runComparisons stops the run.
    r.refreshFlags = LYNX_REFRESH_HAS_KEY | LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE |
                     LYNX_REFRESH_HAS_SEQUENCE_NO;
    r.sequenceNo = 77;
    // The empty state text matches the constant zero text length that handEncode writes.
    r.state = XnlState{LYNX_STREAM_OPEN, LYNX_DATA_OK, 0, XnlBuffer{0, nullptr}};
    // The length is given explicitly because the id starts with a NUL byte and cannot be measured
    // as a string.
    r.groupId = XnlBuffer{2, const_cast<char*>("\x00\x01")};
    r.refreshKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
    r.refreshKey.serviceId = 1;
    r.refreshKey.name = XnlBuffer{5, const_cast<char*>("VOD.L")};

    memset(&update, 0, sizeof update);
    XnlUpdateMsg& u = update.updateMsg;
    u.msgBase.mClass = LYNX_MC_UPDATE;
    u.msgBase.mType = XNL_MT_MARKET_PRICE;
    u.msgBase.streamId = 5;
    u.msgBase.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    // The body was set through refreshMsg.msgBase and is read here through msgBase, so the two
    // views must share storage. Both messages then carry the same 100 bytes.
    u.msgBase.dataBody = refresh.msgBase.dataBody;
    u.updateFlags = LYNX_UPDATE_HAS_KEY | LYNX_UPDATE_HAS_SEQUENCE_NO;
    u.updateType = 1;
    u.sequenceNo = 78;
    u.updateKey = r.refreshKey;
    // Encoding comes last because it needs both messages complete.
    refreshWire = encodeWhole(refresh);
    updateWire = encodeWhole(update);
  }
  static std::vector<char> encodeWhole(const XnlMsg& m) {
    std::vector<char> b(4096);
    XnlBuffer ob{static_cast<uint32_t>(b.size()), b.data()};
    XnlEncIterator it{};
    if (lynxEncodeMsg(&ob, &it, &m) != 0) {
      printf("fixture does not encode\n");
      exit(1);
    }
    // The iterator's position marks the end of the message, so the 4096-byte buffer is cut to what
    // was written.
    b.resize(static_cast<size_t>(it.curPos - b.data()));
    return b;
  }
};

// The fixture is built on the first call, so the codec is not run during static initialisation.
// Later calls only pass the static's guard.
Fixture& fx() {
  static Fixture f;
  return f;
}

// ---------------------------------------------------------------------------
// The hand-written baseline: the same header fields, the same checks.

struct HandMsg {
  // The pointers refer to the decoded buffer and are valid only as long as it is. Members that
  // belong to the other message class are left unset by handDecode.
  uint8_t cls, type, format, updateType, stateByte, code, nameLen;
  int32_t stream;
  uint16_t flags, serviceId;
  uint32_t seq;
  const char *name, *groupId, *body, *text;
  uint32_t groupLen, bodyLen, textLen;
};

// The casts to uint8_t stop bytes of 0x80 and above from being sign-extended where char is signed.
inline uint16_t be16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
}
inline uint32_t be32(const char* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }

// Reads the key's service id and name behind its u15 length.
bool handKey(const char*& p, const char* end, HandMsg* m) {
  // A u15 with its top bit set takes two bytes, so 0x80 0x08 means 8; otherwise the single byte is
  // the length. Asking for two bytes in either case rejects no valid key, since the key itself
  // needs at least three more.
  if (end - p < 2) return false;
  uint16_t kl = static_cast<uint8_t>(*p) & 0x80 ? be16(p) & 0x7FFF : static_cast<uint8_t>(*p);
  p += static_cast<uint8_t>(*p) & 0x80 ? 2 : 1;
  if (end - p < kl) return false;
  const char* k = p;
  const char* kend = p + kl;
  // Three bytes cover the flags, the service id and the name length, so only the name's own bytes
  // need another check.
  if (kend - k < 3) return false;
  uint16_t kf = static_cast<uint8_t>(*k++);
  if (kf & LYNX_KEY_HAS_SERVICE_ID) m->serviceId = static_cast<uint8_t>(*k++);
  if (kf & LYNX_KEY_HAS_NAME) {
    m->nameLen = static_cast<uint8_t>(*k++);
    if (kend - k < m->nameLen) return false;
    m->name = k;
  }
  // The cursor moves to the declared end of the key, which skips anything that follows the name.
  p = kend;
  return true;
}

bool handDecode(const char* buf, size_t len, HandMsg* m) {
  // The fixed part is 10 bytes: a 2-byte header length, class, type, a 4-byte stream id, flags and
  // format.
  if (len < 10) return false;
  size_t hl = be16(buf);
  if (2 + hl > len) return false;
  const char* p = buf + 8;
  // The header length does not count its own two bytes. If it is under 8, end lies before p, and
  // the signed room checks below then fail.
  const char* end = buf + 2 + hl;
  m->cls = static_cast<uint8_t>(buf[2]) & 0x1F;
  m->type = static_cast<uint8_t>(buf[3]);
  m->stream = static_cast<int32_t>(be32(buf + 4));
  m->flags = static_cast<uint8_t>(*p++);
  m->format = static_cast<uint8_t>(*p++);
  if (m->cls == LYNX_MC_REFRESH) {
    // The 4 bytes are the sequence number and the 3 are the state, code and text length.
    if (end - p < 4 + 3) return false;
    m->seq = be32(p);
    p += 4;
    m->stateByte = static_cast<uint8_t>(*p++);
    m->code = static_cast<uint8_t>(*p++);
    m->textLen = static_cast<uint8_t>(*p++);
    // The extra byte is the group id's length, which is read straight after the text.
    if (static_cast<uint32_t>(end - p) < m->textLen + 1) return false;
    m->text = p;
    p += m->textLen;
    m->groupLen = static_cast<uint8_t>(*p++);
    if (static_cast<uint32_t>(end - p) < m->groupLen) return false;
    m->groupId = p;
    p += m->groupLen;
  } else {
    // Any class other than refresh is read as an update: one type byte and a 4-byte sequence
    // number.
    if (end - p < 5) return false;
    m->updateType = static_cast<uint8_t>(*p++);
    m->seq = be32(p);
    p += 4;
  }
  if (!handKey(p, end, m)) return false;
  // The body starts where the header length says, not where the key ended. For the refresh fixture
  // the header length is 28, so the body is 130 - 2 - 28 = 100 bytes.
  m->body = buf + 2 + hl;
  m->bodyLen = static_cast<uint32_t>(len - 2 - hl);
  return true;
}

// Returns the bytes written, or 0 if the name or the room does not fit. Both checks come before
// the first write, so a refused message leaves the output untouched.
size_t handEncode(char* out, size_t room, const XnlMsg& msg) {
  const bool refresh = msg.msgBase.mClass == LYNX_MC_REFRESH;
  const XnlKey& key = refresh ? msg.refreshMsg.refreshKey : msg.updateMsg.updateKey;
  const XnlBuffer& body = msg.msgBase.dataBody;
  if (key.name.length > 255) return 0;
  // The refresh fixture needs 10 + 10 + 2 + 3 + 5 + 100 = 130 bytes and the update 10 + 5 + 2 + 3
  // + 5 + 100 = 125.
  size_t need = 10 + (refresh ? 4 + 3 + 1 + msg.refreshMsg.groupId.length : 5) + 2 + 3 +
                key.name.length + body.length;
  if (room < need) return 0;
  // The first two bytes are left open for the header length, which is known only after the key is
  // written.
  char* p = out + 2;
  *p++ = static_cast<char>(msg.msgBase.mClass);
  *p++ = static_cast<char>(msg.msgBase.mType);
  uint32_t s = static_cast<uint32_t>(msg.msgBase.streamId);
  *p++ = static_cast<char>(s >> 24), *p++ = static_cast<char>(s >> 16);
  *p++ = static_cast<char>(s >> 8), *p++ = static_cast<char>(s);
  *p++ = static_cast<char>(refresh ? msg.refreshMsg.refreshFlags : msg.updateMsg.updateFlags);
  *p++ = static_cast<char>(msg.msgBase.dataFormat);
  // The cursor is captured by reference, so each call advances it for the code that follows. The
  // comma operator fixes the order of the two writes in a statement.
  auto put32 = [&](uint32_t v) {
    *p++ = static_cast<char>(v >> 24), *p++ = static_cast<char>(v >> 16);
    *p++ = static_cast<char>(v >> 8), *p++ = static_cast<char>(v);
  };
  if (refresh) {
    const XnlRefreshMsg& r = msg.refreshMsg;
    put32(r.sequenceNo);
    *p++ = static_cast<char>(r.state.streamState << 3 | r.state.dataState);
    *p++ = static_cast<char>(r.state.code);
    *p++ = 0;
    *p++ = static_cast<char>(r.groupId.length);
    memcpy(p, r.groupId.data, r.groupId.length);
    p += r.groupId.length;
  } else {
    *p++ = static_cast<char>(msg.updateMsg.updateType);
    put32(msg.updateMsg.sequenceNo);
  }
  char* keyLen = p;
  p += 2;
  *p++ = static_cast<char>(key.flags);
  *p++ = static_cast<char>(key.serviceId);
  *p++ = static_cast<char>(key.name.length);
  memcpy(p, key.name.data, key.name.length);
  p += key.name.length;
  size_t kl = static_cast<size_t>(p - keyLen - 2);
  // The two-byte form is used even for short keys, because the room was reserved before the length
  // was known and the result must equal the codec's bytes. The fixture key of 8 bytes gives 0x80
  // 0x08.
  keyLen[0] = static_cast<char>(0x80 | kl >> 8);
  keyLen[1] = static_cast<char>(kl);
  size_t hl = static_cast<size_t>(p - out - 2);
  out[0] = static_cast<char>(hl >> 8);
  out[1] = static_cast<char>(hl);
  // No body length is written: the body is whatever follows the header, which is how handDecode
  // measures it.
  memcpy(p, body.data, body.length);
  return static_cast<size_t>(p - out) + body.length;
}

// ---------------------------------------------------------------------------
// The subjects.

int64_t codecDecode(const std::vector<char>& wire) {
  XnlMsg m;
  XnlBuffer in{static_cast<uint32_t>(wire.size()), const_cast<char*>(wire.data())};
  if (lynxDecodeMsg(&m, &in) != 0) return -1;
  // The sum depends on a header field and on the located body, so it can be compared with
  // handDecodeOf. Both fixtures give 5 + 100 = 105.
  return m.msgBase.streamId + m.msgBase.dataBody.length;
}

int64_t handDecodeOf(const std::vector<char>& wire) {
  HandMsg m;
  if (!handDecode(wire.data(), wire.size(), &m)) return -1;
  return m.stream + m.bodyLen;
}

size_t codecEncode(char* out, size_t room, const XnlMsg& m) {
  XnlBuffer ob{static_cast<uint32_t>(room), out};
  // A fresh iterator is made for each call, so its setup is part of the measured encode.
  XnlEncIterator it{};
  if (lynxEncodeMsg(&ob, &it, &m) != 0) return 0;
  return static_cast<size_t>(it.curPos - out);
}

// A message carrying a map of 1,000 field-list entries.
struct MapFixture {
  std::vector<char> map;
  XnlMsg msg;
  MapFixture() {
    std::vector<char> entry = fieldListPayload(40);
    map.resize(1 << 20);
    XnlBuffer b{static_cast<uint32_t>(map.size()), map.data()};
    XnlEncIterator it{};
    // The version equals the message's xnlMajorVer and that of the re-encoding iterators, so the
    // re-encode comparison runs at equal versions.
    it.majorVersion = 14;
    XnlMap m{};
    m.keyDataType = LYNX_DT_UINT32;
    m.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    int r = lynxEncodeMapInit(&b, &m, &it, 0, 0);
    // The first failure ends the loop and also skips the completion step, so the single check
    // below covers every call.
    for (uint32_t k = 0; k < 1000 && r == 0; ++k) {
      // Keys are big-endian, so entry 999 has the key bytes 00 00 03 E7.
      char key[4] = {static_cast<char>(k >> 24), static_cast<char>(k >> 16),
                     static_cast<char>(k >> 8), static_cast<char>(k)};
      XnlMapEntry e{0, LYNX_MAP_A_ADD_ENTRY, XnlBuffer{0, nullptr}, XnlBuffer{4, key},
                    XnlBuffer{static_cast<uint32_t>(entry.size()), entry.data()}};
      r = lynxEncodeMapEntry(&it, &e);
    }
    if (r == 0) r = lynxEncodeMapComplete(&it, 1);
    if (r != 0) {
      printf("map fixture does not encode\n");
      exit(1);
    }
    // The map is cut to its written length before the message takes its address and size.
    map.resize(static_cast<size_t>(it.curPos - map.data()));
    memset(&msg, 0, sizeof msg);
    msg.msgBase.mClass = LYNX_MC_REFRESH;
    msg.msgBase.mType = XNL_MT_MARKET_BY_ORDER;
    msg.msgBase.streamId = 9;
    msg.msgBase.xnlMajorVer = 14;
    msg.msgBase.dataFormat = LYNX_DF_FMT_MAP;
    msg.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(map.size()), map.data()};
  }
};

// ---------------------------------------------------------------------------
// Measurement: interleaved repetitions, ratio per repetition.

double timeNs(const std::function<void()>& fn, int iters) {
  auto t0 = std::chrono::steady_clock::now();
  // The indirect call through std::function is timed too, for subject and baseline alike.
  for (int i = 0; i < iters; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         iters;
}

// An odd count makes the middle element after sorting the true median.
constexpr int kReps = 15;

struct Ratio {
  std::string name, baseline;
  double median, lo, hi, subjectNs, baseNs, allocsPerOp;
};
std::vector<Ratio> g_ratios;

void compare(const std::string& name, const std::function<void()>& subject,
             const std::function<void()>& base, const char* baseline = "hand-written") {
  // The batch doubles until one run takes 2 ms or reaches 2^24 calls. A 100 ns subject stops at
  // 32,768 calls, since 16,384 take only about 1.6 ms. The baseline then runs the same number.
  int iters = 1;
  while (timeNs(subject, iters) * iters < 2e6 && iters < (1 << 24)) iters *= 2;
  std::vector<double> r, ss, bs;
  long allocs = 0;
  for (int rep = 0; rep < kReps; ++rep) {
    // The counter is read only around the subject, which leaves out the baseline's mallocs and
    // those of the result vectors.
    long before = g_allocs.load();
    double s = timeNs(subject, iters);
    allocs += g_allocs.load() - before;
    double b = timeNs(base, iters);
    // Each ratio comes from two neighbouring runs, so a slow drift in machine speed largely
    // cancels out. Above 1 means the subject is slower.
    r.push_back(s / b);
    ss.push_back(s);
    bs.push_back(b);
  }
  // The three lists are sorted separately, so the median ratio need not equal the ratio of the two
  // median times.
  std::sort(r.begin(), r.end());
  std::sort(ss.begin(), ss.end());
  std::sort(bs.begin(), bs.end());
  g_ratios.push_back(Ratio{name, baseline, r[r.size() / 2], r.front(), r.back(), ss[ss.size() / 2],
                           bs[bs.size() / 2],
                           static_cast<double>(allocs) / (static_cast<double>(iters) * kReps)});
}

void check(bool ok, const char* what) {
  if (!ok) {
    printf("%s\n", what);
    exit(1);
  }
}

void runComparisons() {
  Fixture& f = fx();
  char* out = f.out.data();
  char* ref = f.ref.data();
  struct Case {
    const char* name;
    const XnlMsg* msg;
    const std::vector<char>* wire;
  };
  const Case cases[] = {{"refresh", &f.refresh, &f.refreshWire},
                        {"update", &f.update, &f.updateWire}};
  for (const Case& c : cases) {
    size_t n = codecEncode(out, 4096, *c.msg);
    size_t h = handEncode(ref, 4096, *c.msg);
    // The sizes are compared first, so memcmp runs only over bytes that both encoders wrote.
    check(n == c.wire->size() && n == h && memcmp(out, ref, n) == 0,
          "the baseline does not write the codec's bytes");
    check(codecDecode(*c.wire) == handDecodeOf(*c.wire), "the decoders disagree");
    std::string base = std::string(c.name) + " (" + std::to_string(n) + " bytes)";
    compare(
        base + " decode", [&] { benchmark::DoNotOptimize(codecDecode(*c.wire)); },
        [&] { benchmark::DoNotOptimize(handDecodeOf(*c.wire)); });
    compare(
        base + " encode", [&] { benchmark::DoNotOptimize(codecEncode(out, 4096, *c.msg)); },
        [&] { benchmark::DoNotOptimize(handEncode(ref, 4096, *c.msg)); });
  }
  {
    // A decoded refresh: record plus key name, payload and the whole message.
    XnlMsg d;
    XnlBuffer in{static_cast<uint32_t>(f.refreshWire.size()), f.refreshWire.data()};
    check(lynxDecodeMsg(&d, &in) == 0, "the refresh does not decode");
    const int size = lynxSizeOfMsg(&d, LYNX_COPY_ALL);
    // Words of 8 bytes give the record suitable alignment. The division rounds down and the extra
    // word covers the rest: 300 bytes would take 38 words, or 304 bytes.
    std::vector<uint64_t> room(static_cast<size_t>(size) / 8 + 1);
    compare(
        "copy into a new block and release",
        [&] { lynxReleaseCopiedMsg(lynxCopyMsg(&d, LYNX_COPY_ALL, 0, nullptr)); },
        [&] {
          char* p = static_cast<char*>(malloc(static_cast<size_t>(size) + 8));
          memcpy(p + 8, &d, sizeof d);
          // The bytes behind the record are taken from the wire message merely to copy the same
          // amount, so that amount must not exceed the wire message's size.
          memcpy(p + 8 + sizeof d, f.refreshWire.data(), static_cast<size_t>(size) - sizeof d);
          // Letting the pointer escape keeps the compiler from removing the malloc, the copies and
          // the free.
          benchmark::DoNotOptimize(p);
          free(p);
        },
        "malloc+memcpy+free");
    compare(
        "copy into a caller's buffer",
        [&] {
          XnlBuffer b{static_cast<uint32_t>(size), reinterpret_cast<char*>(room.data())};
          benchmark::DoNotOptimize(lynxCopyMsg(&d, LYNX_COPY_ALL, 0, &b));
        },
        [&] {
          memcpy(room.data(), &d, sizeof d);
          memcpy(reinterpret_cast<char*>(room.data()) + sizeof d, f.refreshWire.data(),
                 static_cast<size_t>(size) - sizeof d);
          // The compiler must assume the room is read here, so it cannot drop the copies.
          benchmark::ClobberMemory();
        },
        "memcpy");
  }
  {
    static MapFixture mf;
    std::vector<char> a(1 << 20), b(1 << 20);
    size_t n = codecEncode(a.data(), a.size(), mf.msg);
    XnlBuffer ob{static_cast<uint32_t>(b.size()), b.data()};
    XnlEncIterator it{};
    it.majorVersion = 14;
    // The order matters: the re-encoder has to run before ob.length is read, because it stores the
    // written length there.
    check(n > 0 && lynxReEncodeMsg(&ob, &it, &mf.msg) == 0 && ob.length == n &&
              memcmp(a.data(), b.data(), n) == 0,
          "the re-encoder does not give the encoder's bytes at equal versions");
    compare(
        "map of 1000 field lists (" + std::to_string(n) + " bytes) re-encode",
        [&] {
          // The buffer is rebuilt on each pass because the re-encoder changes its length; reusing
          // it would offer the next pass only the last message's size.
          XnlBuffer o{static_cast<uint32_t>(b.size()), b.data()};
          XnlEncIterator i{};
          i.majorVersion = 14;
          benchmark::DoNotOptimize(lynxReEncodeMsg(&o, &i, &mf.msg));
        },
        [&] { benchmark::DoNotOptimize(codecEncode(a.data(), a.size(), mf.msg)); },
        "lynxEncodeMsg");
  }
}

void BM_RefreshDecode(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(codecDecode(fx().refreshWire));
}
void BM_RefreshEncode(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(codecEncode(fx().out.data(), 4096, fx().refresh));
}
BENCHMARK(BM_RefreshDecode);
BENCHMARK(BM_RefreshEncode);

}  // namespace

int main(int argc, char** argv) {
  // The library takes its own flags out of argv. A benchmark filter affects only the registered
  // cases, while runComparisons always runs in full.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  runComparisons();
  printf("\n%-58s %10s %10s %10s\n", "case", "subject ns", "base ns", "mallocs/op");
  for (const Ratio& r : g_ratios)
    printf("%-58s %10.0f %10.0f %10.2f\n", r.name.c_str(), r.subjectNs, r.baseNs, r.allocsPerOp);
  for (const Ratio& r : g_ratios)
    printf("ratio %s: %.3g (%.3g-%.3g) over %d repetitions [codec vs %s]\n", r.name.c_str(),
           r.median, r.lo, r.hi, kReps, r.baseline.c_str());
  return 0;
}
