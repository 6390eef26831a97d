// Fuzzes what the bus client reads from its daemon: the version record, the
// 64-byte transport records (check and queue creation), then the rest of the
// input as the byte stream of the queue: its frame reader (headers, bodies,
// pings, goodbyes), the init-response reader, and the delivery of each
// message to listeners (subject, "return" and "data" read as received).
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "bus/client/qzsession.h"

namespace {

void listener(qz_SessionHandle, const void*, const void*, int, uint32_t size, const void* data,
              void* closure) {
  if (data != nullptr && size > 0)
    *static_cast<unsigned*>(closure) += static_cast<const unsigned char*>(data)[size - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 76 || size > 60000) return 0;
  std::vector<unsigned char> version(data, data + 12);
  (void)(qz_get_u32(version.data()) == 0 &&
         (qz_get_u32(version.data() + 4) == 3 || qz_get_u32(version.data() + 4) == 4));
  std::vector<unsigned char> record(data + 12, data + 76);
  std::vector<unsigned char> answer = record;
  _qz_ipqExtendedCheckTransport(answer.data());

  qz_SessionHandle s = nullptr;
  if (qz_InitSync(&s, "", "", "-") != 0) return 0;
  unsigned sink = 0;
  qz_ListenId id;
  qz_ListenSubject(s, &id, ">", listener, &sink);
  qz_ListenSubject(s, &id, "A.*", listener, &sink);
  unsigned char encoded[16];
  _qz_subjFromString(encoded, sizeof encoded, "B.>");
  qzs_ListenSubject(s, &id, encoded, listener, &sink, 0);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    qz_Term(s);
    return 0;
  }
  qz_Ipq* q = nullptr;
  record[0] = record[1] = record[2] = 0;
  record[3] = 1;  // an accepted record, whatever else it holds
  if (_qz_ipqExtendedInit(&q, s, record.data(), fds[0]) != 0) {
    unsigned char desc[64];
    _qz_ipqDescribeTransport(desc);
    if (_qz_ipqInit(&q, s, desc, fds[0]) != 0) {
      close(fds[0]);
      close(fds[1]);
      qz_Term(s);
      return 0;
    }
  }
  _qz_ipqSetBlockingMode(q, 0);
  if (send(fds[1], data + 76, size - 76, MSG_DONTWAIT) < 0) {
  }
  shutdown(fds[1], SHUT_WR);
  for (int i = 0; i < 10000; i++) {
    qzmb* m = _qz_ipqDequeue(q);
    if (m == nullptr) {
      int state = _qz_ipqState(q);
      if (state != QZ_IPQ_OK && state != QZ_IPQ_EMPTY) break;
      if (state == QZ_IPQ_EMPTY) continue;
      break;
    }
    int32_t error;
    uint32_t addr;
    uint16_t port;
    _qz_ReadInitResponse(s, m->data, &error, &addr, &port);
    _qz_ProcessMessageFromDaemon(s, nullptr, m);
    _qzmb_Release(m);
  }
  _qz_ipqTerminate(q, 0);
  close(fds[1]);
  qz_Term(s);
  return 0;
}
