// Fuzzes every decoder of received bytes of the LUME3 service table through
// the handlers its transport calls: data packets (replies, broadcasts on a
// plain and on a wildcard subject), group messages, service lists,
// contribution replies, dictionary replies, data-quality heartbeats and
// alerts and concentrator heartbeats. The first byte chooses the handler and
// whether the table validates first; the rest is the packet, exactly sized.
#include <stdint.h>

#include <string>
#include <vector>

#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

struct Listen {
  std::string subject;
  NoxTptCallback cb;
  void* closure;
};

// Records the table's listens and requests so the packet can be handed to
// the handler the transport would call.
class Recorder : public NoxTransport {
 public:
  Recorder() : NoxTransport(false) {}
  int StartListenSubject(void** h, const char* s, NoxTptCallback cb, void* c) override {
    listens.push_back({s, cb, c});
    *h = reinterpret_cast<void*>(listens.size());
    return 0;
  }
  int StopListenSubject(void*) override { return 0; }
  int SendData(const char*, NoxMsg*) override { return 0; }
  int SendRequest(void** h, const char* s, NoxMsg*, NoxTptCallback cb, void* c, int) override {
    listens.push_back({std::string("request:") + s, cb, c});
    *h = reinterpret_cast<void*>(listens.size());
    return 0;
  }
  void RegisterAlerts(NoxTptCallback, void*) override {}
  const char* Info() override { return "fuzz"; }
  const Listen* Find(const std::string& s) const {
    for (const Listen& l : listens)
      if (l.subject == s) return &l;
    return nullptr;
  }
  std::vector<Listen> listens;
};

void OnUpdate(NoxLume3SubHandle*, NoxLume3SubUpdate* u) {
  // Touch what a subscriber reads.
  volatile const char* s = u->Subject();
  volatile unsigned long n = u->DataSize();
  (void)s;
  (void)n;
}

// Reads every byte it is handed, so a wrong size shows.
int OnDict(NoxLume3SubUpdate* u, unsigned long, void*) {
  const char* p = static_cast<const char*>(u->UpdateData());
  unsigned sum = 0;
  for (unsigned long i = 0; p && i < u->DataSize(); ++i) sum += static_cast<unsigned char>(p[i]);
  volatile unsigned keep = sum;
  (void)keep;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static FILE* devnull = fopen("/dev/null", "w");
  NoxOutput.errFile = devnull;
  NoxOutput.outFile = devnull;
  const uint8_t mode = data[0];
  std::vector<char> buf(data + 1, data + size);
  buf.shrink_to_fit();
  char* bytes = buf.empty() ? nullptr : buf.data();

  NoxSession session;
  Recorder tpt, con;
  NoxServiceTable table(false, &session);
  if (mode & 0x80) table.EnableFailSafe((mode >> 4) % 3);
  table.SetProperty(
      NOX_PROPERTY_SERVICE_CALLBACK, (intptr_t) + [](NoxLume3ServiceList*, void*) {},
      NOX_PROPERTY_DICTIONARIES, (intptr_t)(1 | 8), NOX_PROPERTY_DICT_CALLBACK, (intptr_t)OnDict,
      NOX_PROPERTY_CONTRIB_CALLBACK, (intptr_t) + [](NoxLume3SubUpdate*, void*) {},
      NOX_PROPERTY_DQA_CALLBACK, (intptr_t) + [](NoxLume3SubUpdate*, void*) {},
      NOX_PROPERTY_DQA_CALLBACK_MODE, (intptr_t)7, 0);
  table.ActivateSubscriber(&tpt, nullptr);
  table.ActivateContribution(&con);
  NoxLume3SubHandle* h = nullptr;
  table.Subscribe(&h, "SVC.A", OnUpdate, nullptr, 0);
  table.Subscribe(&h, "SVC.B", OnUpdate, nullptr, NOX_PROPERTY_REQUEST_TYPE, (intptr_t)1, 0);
  table.Subscribe(&h, "SVC..C", OnUpdate, nullptr, NOX_PROPERTY_WANTS_IMAGE, (intptr_t)1, 0);
  char v[] = "1";
  int tag = 0;
  table.Contribute("SVC.A", v, 1, &tag);
  // Sends the batches, so the reply listens exist.
  session.MainLoopCycle();

  const char* subject = nullptr;
  const char* packetSubject = nullptr;
  Recorder* on = &tpt;
  switch (mode & 0x0F) {
    case 0:
      subject = "request:_LUME.SVC.SUB";
      break;
    case 1:
      subject = "SVC.A";
      break;
    case 2:
      subject = "SVC.*.C", packetSubject = "SVC.X.C";
      break;
    case 3:
      subject = "_LUME.GROUP.SVC.*";
      break;
    case 4:
      subject = "request:_LUME.SERVICES.LIST";
      break;
    case 5:
      subject = "request:_LUME.CONTRIB.SVC.SVC", on = &con;
      break;
    case 6:
      subject = "request:_DOV.REPLY.LUME.DATA.DICTIONARY";
      break;
    case 7:
      subject = "request:_DOV.REPLY.LUME.DATA.DICTIONARY_COMPRESS";
      break;
    case 8:
      subject = "DQA.HB.CMON.*";
      break;
    case 9:
      subject = "DQA.ALERT.CMON.*";
      break;
    case 10:
      subject = "_LUME.DQA.DOV.HB";
      break;
    default:
      subject = "SVC.B";
      break;
  }
  const Listen* l = on->Find(subject);
  if (l)
    l->cb(const_cast<char*>(packetSubject ? packetSubject : subject), bytes, buf.size(),
          l->closure);
  return 0;
}
