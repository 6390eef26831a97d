// Fuzzes the channel-server link's readers with arbitrary peer bytes: the
// framed link's inbound parser under each header form (5-byte, 44-byte with
// its 16-byte short form, the shared-memory link's 40-byte header), fed in
// pieces of varying size, as a stream (the rest of a payload read straight
// into its record) or not, and the socket link's version record and identity
// readers. No length a peer announces may be allocated past the link's limit
// or read past what arrived.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/sessions/NoxComShmem.h"
#include "bus/sessions/NoxComSocket.h"
#include "bus/sessions/NoxDirect.h"

using namespace qmx::nox;

namespace {

class FeedLink : public NoxCom {
 public:
  FeedLink(NoxSession* s, int form, bool stream)
      : NoxCom(s), form_(form), stream_(stream), shm_(nullptr) {}
  bool DepReadsStream() const override { return stream_; }
  const char* GetDescription() override { return "fuzz"; }
  bool IsConnected() override { return true; }
  bool DepRegister(int) override { return false; }
  bool DepConnect(const char*, int) override {
    OnConnect(1024, 1024);
    return true;
  }
  bool DepProcessBlock(int) override { return false; }
  void DepClose() override {}
  int DepRead(char* buf, unsigned len, NoxComIOError* err) override {
    *err = NOXCOM_IO_OK;
    size_t n = left_ < len ? left_ : len;
    memcpy(buf, next_, n);
    next_ += n;
    left_ -= n;
    return static_cast<int>(n);
  }
  int DepWrite(const char*, unsigned len, NoxComIOError* err) override {
    *err = NOXCOM_IO_OK;
    return static_cast<int>(len);
  }
  int DepPeek(char*, unsigned, NoxComIOError* err) override {
    *err = NOXCOM_IO_OK;
    return 0;
  }
  int DepGetHeader(const char* buf, int avail, unsigned* size, NoxComMsgType* type) override {
    if (form_ == 1) return NoxComGetHeader1_0(buf, avail, size, type);
    if (form_ == 2) return shm_.DepGetHeader(buf, avail, size, type);
    return NoxComGetHeader5(buf, avail, size, type);
  }
  void Give(const char* p, size_t n) {
    next_ = p;
    left_ = n;
  }

 private:
  int form_;
  bool stream_;
  NoxComShmem shm_;
  const char* next_ = nullptr;
  size_t left_ = 0;
};

class Sink : public NoxDirect {
 public:
  using NoxDirect::NoxDirect;
  void OnReceive(char* data, unsigned len, void*) override {
    unsigned sum = 0;
    for (unsigned i = 0; i < len; i++) sum += static_cast<unsigned char>(data[i]);
    total += sum;
  }
  void OnError(NoxDirectError, const char*) override {}
  unsigned total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* p = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;

  // The socket link's handshake readers.
  uint32_t major, mask;
  if (NoxComReadVersion(p, static_cast<int>(n), &major, &mask))
    (void)NoxComNegotiateMinor(mask, 13);
  int body = NoxComIdentityBodyLength(p, static_cast<int>(n));
  if (body >= 0 && static_cast<size_t>(body) + 9 <= n) {
    std::string ident(p, 9 + static_cast<size_t>(body));
    NoxApplication app(0, nullptr, nullptr);
    NoxComReadIdentity(&ident[0], static_cast<unsigned>(ident.size()), &app);
  }

  // The inbound parser, fed in pieces.
  static NoxSession* session = new NoxSession;
  Sink sink(session);
  FeedLink link(session, data[0] % 3, (data[0] / 3) & 1);
  link.SetMaxMessage(1 << 20);
  link.ConnectToServer(&sink, nullptr, 0);
  size_t step = (data[0] >> 2) % 97 + 1, at = 0;
  while (at < n) {
    size_t k = n - at < step ? n - at : step;
    link.Give(p + at, k);
    if (!link.FlushInbound()) break;
    at += k;
  }
  return 0;
}
