// A scripted data-quality monitor: a client of the channel-server peer that
// sends heartbeats and alerts written byte by byte from the message layouts,
// wrapped in subject-addressing packets, on the channel where watchers of a
// subject listen, and that listens itself on a subject's channel and records
// what arrives (to check what the library publishes).
//
// Subject-addressing packet: 24 bytes sender address, 24 bytes destination
// (0xFFFFFFFF first: any), 32 bytes subject (four lengths with the NUL,
// then the parts), 8 bytes loopback id, u16 data length, u16 format (1001),
// the data. Heartbeat: u16 0x03E1, u16 version, u16 interval, 40 bytes
// application, 40 bytes host, text with its NUL. Alert: u16 0x03E1, u16
// version, u16 status, subject with its NUL.
//
// It has no thread: it runs on the test's session loop.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/Msa.h"
#include "bus/sessions/NoxChannels.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace test {

using MonitorBytes = std::vector<uint8_t>;

inline void monPut16(MonitorBytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline MonitorBytes monitorHeartbeat(int interval, const std::string& app, const std::string& host,
                                     const std::string& text, int version = 2,
                                     uint16_t magic = 0x03E1) {
  MonitorBytes b;
  monPut16(b, magic);
  monPut16(b, static_cast<uint32_t>(version));
  monPut16(b, static_cast<uint32_t>(interval));
  MonitorBytes a(40, 0), h(40, 0);
  memcpy(a.data(), app.data(), app.size() < 40 ? app.size() : 40);
  memcpy(h.data(), host.data(), host.size() < 40 ? host.size() : 40);
  b.insert(b.end(), a.begin(), a.end());
  b.insert(b.end(), h.begin(), h.end());
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

inline MonitorBytes monitorAlert(int status, const std::string& subject, int version = 2) {
  MonitorBytes b;
  monPut16(b, 0x03E1);
  monPut16(b, static_cast<uint32_t>(version));
  monPut16(b, static_cast<uint32_t>(status));
  b.insert(b.end(), subject.begin(), subject.end());
  b.push_back(0);
  return b;
}

// The 32-byte subject of up to four '.'-separated parts.
inline MonitorBytes monitorSubject(const std::string& text) {
  MonitorBytes b(32, 0);
  std::string parts[4];
  int k = 0;
  for (char c : text) {
    if (c == '.' && k < 3)
      ++k;
    else
      parts[k] += c;
  }
  size_t pos = 4;
  for (int i = 0; i < 4; ++i) {
    if (parts[i].empty()) continue;
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(parts[i].size() + 1);
    memcpy(&b[pos], parts[i].c_str(), parts[i].size() + 1);
    pos += parts[i].size() + 1;
  }
  return b;
}

inline MonitorBytes monitorPacket(const std::string& subject, const MonitorBytes& data,
                                  int format = 1001) {
  MonitorBytes p(24, 0);  // a sender address of ours
  p[0] = 23;
  p[1] = 2;
  MonitorBytes dest(24, 0);
  dest[0] = dest[1] = dest[2] = dest[3] = 0xFF;
  p.insert(p.end(), dest.begin(), dest.end());
  MonitorBytes s = monitorSubject(subject);
  p.insert(p.end(), s.begin(), s.end());
  p.insert(p.end(), {'m', 'o', 'n', 'i', 't', 'o', 'r', 0});
  monPut16(p, static_cast<uint32_t>(data.size()));
  monPut16(p, static_cast<uint32_t>(format));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

class ScriptedMonitor {
 public:
  explicit ScriptedMonitor(nox::NoxChannels* link) : link_(link) {}
  ~ScriptedMonitor() {
    for (ChannelValue* c : copies_) link_->Unsubscribe(c);
  }

  // The channel on which watchers of `channelSubject` listen.
  static void channelOf(const std::string& channelSubject, ChannelValue* out) {
    MonitorBytes s = monitorSubject(channelSubject);
    nox::msa_subject subj;
    memcpy(subj.bytes, s.data(), 32);
    nox::lumeChannelValue(nox::msa_hash_subject(&subj) | 0x13800000u, out);
  }

  // Sends `data` with the packet subject `subject` where watchers of
  // `channelSubject` listen.
  int send(const std::string& channelSubject, const std::string& subject,
           const MonitorBytes& data) {
    ChannelValue cv;
    channelOf(channelSubject, &cv);
    MonitorBytes p = monitorPacket(subject, data);
    return link_->Publish(&cv, p.data(), static_cast<unsigned>(p.size()), 0);
  }
  int heartbeat(const std::string& channelSubject, int interval, const std::string& app,
                const std::string& host, const std::string& text = "") {
    std::string subject = "DQA.HB." + app.substr(0, 8) + "." + host.substr(0, 7);
    return send(channelSubject, subject, monitorHeartbeat(interval, app, host, text));
  }

  // Listens where a publisher of `subject` sends.
  bool listen(const std::string& subject) {
    ChannelValue cv;
    channelOf(subject, &cv);
    ChannelValue* copy = nullptr;
    if (link_->Subscribe(&cv, onData, this, &copy) != 0 || !copy) return false;
    copies_.push_back(copy);
    selectors_.push_back(cv_Selector(&cv));
    return true;
  }
  const std::vector<uint32_t>& selectors() const { return selectors_; }

  struct Heard {
    std::string subject;  // parts joined by '.'
    int format;
    MonitorBytes data;
  };
  std::vector<Heard> heard;

 private:
  static void onData(void* data, unsigned len, void* user) {
    auto* self = static_cast<ScriptedMonitor*>(user);
    auto* p = static_cast<const uint8_t*>(data);
    if (len < 92) return;
    unsigned n = qmx::support::loadBe16(p + 88);
    if (92 + n > len) return;
    std::string subject;
    size_t pos = 52;
    for (int k = 0; k < 4; ++k) {
      if (k) subject += '.';
      if (p[48 + k] == 0) continue;
      subject += reinterpret_cast<const char*>(p + pos);
      pos += p[48 + k];
    }
    self->heard.push_back({subject, qmx::support::loadBe16(p + 90), MonitorBytes(p + 92, p + 92 + n)});
  }

  nox::NoxChannels* link_;
  std::vector<ChannelValue*> copies_;
  std::vector<uint32_t> selectors_;
};

}  // namespace test
}  // namespace qmx
