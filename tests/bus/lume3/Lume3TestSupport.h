// Shared fixtures of the LUME3 engine's tests: a transport that records what
// the table sends and lets a test hand packets to the table's handlers, a
// session run by hand under the test clock, a capture of the bus error
// output, and a builder of packed bus messages written from the wire layout
// (length-prefixed name, type byte, one-byte or long size, value), so the
// fixtures do not come from the encoder under test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "support/TestClock.h"

namespace qmx {
namespace nox {
namespace lume3test {

// ---- hand-built wire bytes --------------------------------------------------------------

inline std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string U16(uint16_t v) { return U8(v >> 8) + U8(v & 0xFF); }
inline std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }
inline std::string Str(const char* s) { return std::string(s, strlen(s) + 1); }

enum : uint8_t { T_MSG = 1, T_STR = 2, T_OPQ = 3, T_BOOL = 4, T_INT = 5, T_UINT = 6 };

// One field: name length (with its NUL), name, type byte, size, value.
// MESSAGE values always carry the long (4-byte) size.
inline std::string Field(const char* name, uint8_t type, const std::string& value) {
  std::string out;
  out += U8(static_cast<uint8_t>(strlen(name) + 1));
  out += Str(name);
  if (type == T_MSG || value.size() > 255) {
    out += U8(type | 0x80);
    out += U32(static_cast<uint32_t>(value.size()));
  } else {
    out += U8(type);
    out += U8(static_cast<uint8_t>(value.size()));
  }
  return out + value;
}

// A field with a hint of its own type and bytes.
inline std::string FieldHint(const char* name, uint8_t type, const std::string& value,
                             uint8_t hintType, const std::string& hint) {
  std::string out;
  out += U8(static_cast<uint8_t>(strlen(name) + 1));
  out += Str(name);
  out += U8(type | 0x40);
  out += U8(static_cast<uint8_t>(value.size()));
  out += value;
  out += U8(hintType);
  out += U8(static_cast<uint8_t>(hint.size()));
  return out + hint;
}

// A whole message: magic, version 1, the length of the fields, the fields.
inline std::string Msg(const std::string& body) {
  return U32(0xCE13AA1F) + U8(1) + U32(static_cast<uint32_t>(body.size())) + body;
}

// The packed bytes of a message built with the library.
inline std::string PackedOf(NoxMsg& m) {
  const char* p = m.Packed();
  return p ? std::string(p, m.PackSize(nullptr)) : std::string();
}

// ---- a recording transport ----------------------------------------------------------------

struct Listen {
  std::string subject;
  NoxTptCallback cb = nullptr;
  void* closure = nullptr;
  bool active = true;
};

struct Sent {
  std::string subject;
  std::string bytes;
  int requestType = -1;  // -1 for SendData
};

class FakeTransport : public NoxTransport {
 public:
  FakeTransport() : NoxTransport(false) {}
  ~FakeTransport() override {
    for (Listen* l : listens) delete l;
  }

  int StartListenSubject(void** handle, const char* subject, NoxTptCallback cb,
                         void* closure) override {
    if (failListen == subject) return 7;
    Listen* l = new Listen{subject, cb, closure, true};
    listens.push_back(l);
    *handle = l;
    return 0;
  }
  int StopListenSubject(void* handle) override {
    for (Listen* l : listens)
      if (l == handle) l->active = false;
    return 0;
  }
  int SendData(const char* subject, NoxMsg* msg) override {
    sent.push_back({subject, PackedOf(*msg), -1});
    return 0;
  }
  int SendRequest(void** handle, const char* subject, NoxMsg* msg, NoxTptCallback cb, void* closure,
                  int type) override {
    if (failRequests) return 7;
    sent.push_back({subject, msg ? PackedOf(*msg) : std::string(), type});
    if (type == 0 || type == 2) {
      if (!*handle) {
        Listen* l = new Listen{std::string("_INBOX.") + subject, cb, closure, true};
        listens.push_back(l);
        *handle = l;
      }
    } else {
      Listen* l = new Listen{std::string("_RPC.") + subject, cb, closure, true};
      listens.push_back(l);
      *handle = l;
    }
    return 0;
  }
  void RegisterAlerts(NoxTptCallback cb, void* closure) override {
    alertCb = cb;
    alertClosure = closure;
  }
  const char* Info() override { return "fake"; }
  bool AddIo(NoxSession*) override {
    ++ioAdded;
    return true;
  }
  bool RemoveIo(NoxSession*) override {
    ++ioRemoved;
    return true;
  }

  // Active listens on a subject (requests' reply listens are "_INBOX." or
  // "_RPC." followed by the request subject).
  std::vector<Listen*> On(const std::string& subject) {
    std::vector<Listen*> out;
    for (Listen* l : listens)
      if (l->active && l->subject == subject) out.push_back(l);
    return out;
  }
  // Hands a packet to every active listen on the subject; the count reached.
  int Deliver(const std::string& subject, std::string bytes, const char* packetSubject = nullptr) {
    int n = 0;
    for (Listen* l : On(subject)) {
      // Exactly sized, so the sanitizer sees a read past the packet.
      std::vector<char> copy(bytes.begin(), bytes.end());
      l->cb(const_cast<char*>(packetSubject ? packetSubject : subject.c_str()),
            copy.empty() ? nullptr : copy.data(), copy.size(), l->closure);
      ++n;
    }
    return n;
  }
  std::vector<Sent> Take() {
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }

  std::vector<Listen*> listens;
  std::vector<Sent> sent;
  NoxTptCallback alertCb = nullptr;
  void* alertClosure = nullptr;
  int ioAdded = 0, ioRemoved = 0;
  std::string failListen;
  bool failRequests = false;
};

// ---- the bus error output -------------------------------------------------------------------

class ErrCapture {
 public:
  ErrCapture() {
    f_ = open_memstream(&buf_, &len_);
    prevErr_ = NoxOutput.errFile;
    prevOut_ = NoxOutput.outFile;
    NoxOutput.SetErrFile(f_);
    NoxOutput.SetOutFile(f_);
  }
  ~ErrCapture() {
    NoxOutput.SetErrFile(prevErr_);
    NoxOutput.SetOutFile(prevOut_);
    fclose(f_);
    free(buf_);
  }
  std::string Text() {
    fflush(f_);
    return std::string(buf_, len_);
  }
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }

 private:
  FILE* f_;
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* prevErr_;
  FILE* prevOut_;
};

// ---- a table on a session run by hand -----------------------------------------------

struct Got {
  std::string subject;
  int type;
  int status;
  uint8_t indicator;
  std::string data;
  std::string text;
  std::string ent;
};

// A table on a session run by hand, with one recording subscriber transport
// and a fixed identity.
class Lume3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(kick), 0);
    ASSERT_TRUE(session.AddIo(
        &kickId, kick[0], NOX_IO_READ, [](void*, int, _NoxEventId*) {}, nullptr));
    table = new NoxServiceTable(false, &session);
    ASSERT_NO_FATAL_FAILURE(identifyAndActivate());
  }
  // Gives the table its fixed identity and activates its subscriber.
  void identifyAndActivate() {
    ASSERT_TRUE(table
                    ->SetProperty(NOX_PROPERTY_USERNAME, (intptr_t) "u", NOX_PROPERTY_HOSTNAME,
                                  (intptr_t) "h", NOX_PROPERTY_APP_NAME, (intptr_t) "a",
                                  NOX_PROPERTY_PID, (intptr_t)7, 0)
                    .ok());
    ASSERT_TRUE(table->ActivateSubscriber(&tpt, nullptr).ok());
  }
  void TearDown() override {
    delete table;
    session.RemoveIo(kickId);
    close(kick[0]);
    close(kick[1]);
  }
  // One turn of the loop: due timers fire.
  void cycle() {
    char b = 1;
    ASSERT_EQ(write(kick[1], &b, 1), 1);
    session.MainLoopCycle();
    char buf[16];
    ssize_t r = read(kick[0], buf, sizeof buf);
    (void)r;
  }
  // Lets one subject review (120 s) pass; how many of the requests it sent
  // are `request`.
  int ReviewSends(const std::string& request) {
    clock->advanceMs(120000);
    cycle();
    cycle();
    int n = 0;
    for (Sent& s : Requests()) n += s.bytes == request;
    return n;
  }
  // The requests sent on the service's request subject, in order.
  std::vector<Sent> Requests() {
    std::vector<Sent> out;
    for (Sent& s : tpt.Take())
      if (s.subject.rfind("_LUME.", 0) == 0 && s.subject.size() > 4 &&
          s.subject.compare(s.subject.size() - 4, 4, ".SUB") == 0)
        out.push_back(s);
    return out;
  }
  NoxLume3SubHandle* Sub(const char* subject, std::vector<Got>* got, int requestType = 0,
                         int code = 0, intptr_t value = 0) {
    NoxLume3SubHandle* h = nullptr;
    NoxErr e = code ? table->Subscribe(&h, subject, Record, got, NOX_PROPERTY_REQUEST_TYPE,
                                       (intptr_t)requestType, code, value, 0)
                    : table->Subscribe(&h, subject, Record, got, NOX_PROPERTY_REQUEST_TYPE,
                                       (intptr_t)requestType, 0);
    EXPECT_TRUE(e.ok()) << subject << " " << e.errCode;
    return h;
  }
  static void Record(NoxLume3SubHandle* h, NoxLume3SubUpdate* u) {
    auto* got = static_cast<std::vector<Got>*>(h->ClosureData());
    Got g;
    g.subject = u->Subject() ? u->Subject() : "";
    g.type = u->MsgType();
    g.status = u->MsgStatus();
    g.indicator = u->IndicatorFlag();
    if (u->UpdateData()) g.data.assign(static_cast<char*>(u->UpdateData()), u->DataSize());
    g.text = u->DataStatusStr();
    if (u->EntitlementData())
      g.ent.assign(static_cast<char*>(u->EntitlementData()), u->EntitlementDataSize());
    got->push_back(g);
  }

  test::ScopedTestClock clock;
  NoxSession session;
  FakeTransport tpt;
  // Publisher and contribution transports a test may attach; they outlive
  // the table.
  FakeTransport pub, con;
  NoxServiceTable* table = nullptr;
  int kick[2] = {-1, -1};
  _NoxEventId* kickId = nullptr;
};

// The identity sub-message the fixture's table sends.
inline std::string Identity() {
  return Field("A", T_MSG,
               Field("U", T_STR, Str("u")) + Field("H", T_STR, Str("h")) +
                   Field("A", T_STR, Str("a")) + Field("P", T_UINT, U32(7)));
}

// A subscription request as the peer reads it.
inline std::string Request(uint16_t code, const std::string& subjects) {
  return Msg(Field("M", T_UINT, U16(0x5A88)) + Field("T", T_UINT, U16(code)) + Identity() +
             Field("S", T_MSG, subjects));
}

// A LUME3 data packet with the given header fields and records.
inline std::string Data(const std::string& header, const std::string& records) {
  return Msg(Field("M", T_UINT, U16(0x5A89)) + header + Field("D", T_MSG, records));
}

}  // namespace lume3test
}  // namespace nox
}  // namespace qmx
