// A scripted service manager: a client of the channel-server peer that
// listens where feed handlers send to the manager (the request channel of
// "$HVR..<service>", class 21), records and decodes what arrives, and sends
// manager messages written byte by byte from the message layout on the
// feed handlers' channel (the request channel of "HVR..FH.").
//
// Administrative header: 0x2E 0x03, 2, 0, packet kind, 0, u16 subject
// length, communication subject, padding to 4. Manager body: u8 1, u8 0,
// u8 type, u8 0, (u16 index, u16 0 for types 2 and 5), attributes (u16
// type, u16 length, value, padded to 4), u16 0.
//
// It has no thread: it runs on the test's session loop beside the code it
// drives, so the test pumps that loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus/flat_api/LumeEngine.h"
#include "bus/flat_api/LumeInternal.h"
#include "bus/sessions/NoxChannels.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace test {

using ManagerBytes = std::vector<uint8_t>;

inline void mgrPut16(ManagerBytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void mgrPut32(ManagerBytes& b, uint32_t v) {
  mgrPut16(b, v >> 16);
  mgrPut16(b, v & 0xFFFF);
}
inline void mgrPad(ManagerBytes& b, size_t to) {
  while (b.size() % to) b.push_back(0);
}
inline uint16_t mgrGet16(const uint8_t* p) { return qmx::support::loadBe16(p); }
inline uint32_t mgrGet32(const uint8_t* p) {
  return qmx::support::loadBe32(p);
}

// The header with "HVR..FH." as its subject (parts HVR, "", FH, "").
inline ManagerBytes managerHeader(int kind) {
  ManagerBytes b = {0x2E, 0x03, 2, 0, static_cast<uint8_t>(kind), 0};
  ManagerBytes subj = {4, 3, 0, 2, 0, 'H', 'V', 'R', 0, 0, 'F', 'H', 0, 0};
  mgrPut16(b, static_cast<uint32_t>(subj.size()));
  b.insert(b.end(), subj.begin(), subj.end());
  mgrPad(b, 4);
  return b;
}

struct ManagerAttr {
  int type;
  uint32_t value;
  std::string text;  // type 1: the source type (sent with its NUL)
};

// A manager message of `type`; `index` is written for types 2 and 5.
inline ManagerBytes managerMessage(int type, const std::vector<ManagerAttr>& attrs, int index = 0) {
  ManagerBytes b = managerHeader(3);
  b.insert(b.end(), {1, 0, static_cast<uint8_t>(type), 0});
  if (type == 2 || type == 5) {
    mgrPut16(b, static_cast<uint32_t>(index));
    mgrPut16(b, 0);
  }
  for (const ManagerAttr& a : attrs) {
    mgrPut16(b, static_cast<uint32_t>(a.type));
    if (a.type == 1) {
      mgrPut16(b, static_cast<uint32_t>(a.text.size() + 1));
      b.insert(b.end(), a.text.begin(), a.text.end());
      b.push_back(0);
    } else {
      mgrPut16(b, 4);
      mgrPut32(b, a.value);
    }
    mgrPad(b, 4);
  }
  mgrPut16(b, 0);
  return b;
}

// A message from a feed handler, decoded from the layout.
struct FeedHandlerMessage {
  ManagerBytes raw;
  int kind = 0;
  int type = -1;
  int index = 0;
  int figures[5] = {0, 0, 0, 0, 0};  // max recs, max pages, subsc recs, subsc pages, load
  int ptpLength = 0;
  uint32_t ptpSelector = 0;
  std::string host;
  std::string service;
  uint32_t pid = 0;
  std::vector<std::pair<int, ManagerBytes>> attrs;  // after the base (or the shut-up body)
  bool ok = false;
};

inline FeedHandlerMessage decodeFeedHandlerMessage(const ManagerBytes& m) {
  FeedHandlerMessage f;
  f.raw = m;
  if (m.size() < 8 || m[0] != 0x2E || m[1] != 0x03) return f;
  f.kind = m[4];
  size_t at = (8 + mgrGet16(&m[6]) + 3) & ~size_t{3};
  if (at + 4 > m.size()) return f;
  f.type = m[at + 2];
  auto readAttrs = [&](size_t from) {
    while (from + 2 <= m.size()) {
      int t = mgrGet16(&m[from]);
      if (t == 0) return true;
      if (from + 4 > m.size()) return false;
      size_t l = mgrGet16(&m[from + 2]);
      if (from + 4 + l > m.size()) return false;
      f.attrs.push_back({t, ManagerBytes(m.begin() + static_cast<long>(from + 4),
                                         m.begin() + static_cast<long>(from + 4 + l))});
      from = (from + 4 + l + 3) & ~size_t{3};
    }
    return true;
  };
  if (f.type == 7) {
    f.ok = readAttrs(at + 4);
    return f;
  }
  if (at + 18 > m.size()) return f;
  f.index = static_cast<int16_t>(mgrGet16(&m[at + 4]));
  for (int i = 0; i < 5; ++i)
    f.figures[i] = static_cast<int16_t>(mgrGet16(&m[at + 6 + 2 * static_cast<size_t>(i)]));
  f.ptpLength = mgrGet16(&m[at + 16]);
  size_t p = at + 18;
  if (p + static_cast<size_t>(f.ptpLength) > m.size()) return f;
  if (f.ptpLength >= 8) f.ptpSelector = mgrGet32(&m[p + 4]);
  p = (p + static_cast<size_t>(f.ptpLength) + 1) & ~size_t{1};
  auto text = [&](std::string* out) {
    if (p + 2 > m.size()) return false;
    size_t n = mgrGet16(&m[p]);
    if (p + 2 + n > m.size() || n == 0) return false;
    out->assign(reinterpret_cast<const char*>(&m[p + 2]), n - 1);
    p = (p + 2 + n + 1) & ~size_t{1};
    return true;
  };
  if (!text(&f.host)) return f;
  if (!text(&f.service)) return f;
  p = (p + 3) & ~size_t{3};
  if (p + 8 > m.size() || mgrGet32(&m[p]) != 4) return f;
  f.pid = mgrGet32(&m[p + 4]);
  p += 8;
  f.ok = p == m.size() || readAttrs((p + 3) & ~size_t{3});
  return f;
}

class ScriptedServiceManager {
 public:
  // Listens for `service`'s feed handlers on `link` (connected, on the
  // test's session).
  ScriptedServiceManager(nox::NoxChannels* link, const std::string& service) : link_(link) {
    std::string subject = "$HVR.." + service;
    ChannelValue cv;
    nox::lumeChannelValue(nox::lume_subject_selector(subject.c_str(), '.', 1, 21), &cv);
    listening_ = link_->Subscribe(&cv, onData, this, &copy_) == 0;
    selector_ = cv_Selector(&cv);
    nox::lumeChannelValue(nox::lume_subject_selector("HVR..FH.", '.', 1, 21), &toFeeds_);
  }
  ~ScriptedServiceManager() {
    if (copy_) link_->Unsubscribe(copy_);
  }
  bool listening() const { return listening_; }
  uint32_t selector() const { return selector_; }

  int send(const ManagerBytes& m) {
    return link_->Publish(&toFeeds_, m.data(), static_cast<unsigned>(m.size()), 0);
  }
  int isUpNew(const std::string& src, uint32_t incar, uint32_t addr) {
    return send(managerMessage(4, {{1, 0, src}, {2, incar, ""}, {3, addr, ""}}));
  }
  int ack(int index, uint32_t incar, uint32_t addr, uint32_t hvrInterval = 0,
          uint32_t hvrThreshold = 0, uint32_t fhInterval = 0, uint32_t fhThreshold = 0) {
    return send(managerMessage(2,
                               {{2, incar, ""},
                                {3, addr, ""},
                                {4, hvrInterval, ""},
                                {5, hvrThreshold, ""},
                                {6, fhInterval, ""},
                                {7, fhThreshold, ""}},
                               index));
  }
  int ping(const std::string& src, uint32_t incar, uint32_t addr) {
    return send(managerMessage(6, {{1, 0, src}, {2, incar, ""}, {3, addr, ""}}));
  }
  int reset(uint32_t incar, uint32_t addr) {
    return send(managerMessage(3, {{2, incar, ""}, {3, addr, ""}}));
  }
  int cacheSyncRequest(uint32_t incar, uint32_t addr) {
    return send(managerMessage(5, {{2, incar, ""}, {3, addr, ""}}));
  }

  std::vector<FeedHandlerMessage> received;

 private:
  static void onData(void* data, unsigned len, void* user) {
    auto* self = static_cast<ScriptedServiceManager*>(user);
    auto* d = static_cast<uint8_t*>(data);
    self->received.push_back(decodeFeedHandlerMessage(ManagerBytes(d, d + len)));
  }

  nox::NoxChannels* link_;
  ChannelValue* copy_ = nullptr;
  ChannelValue toFeeds_;
  bool listening_ = false;
  uint32_t selector_ = 0;
};

}  // namespace test
}  // namespace qmx
