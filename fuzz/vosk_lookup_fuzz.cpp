// Feeds arbitrary bytes to the entitlement library's lookups over daemon
// data: the bytes become the serviceID text of a client (name, 0x89, id
// entries separated by 0x09) and the range text of a permission-entity list,
// and every special-variable query form is asked with names and ids cut from
// the same bytes. Answers must stay within their buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entitlement/lib/voskInternal.h"

using namespace vosk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  resetForTests();
  auto* c = new VoskClientInfo;
  c->state = kClientUp;
  c->hasServiceIdText = true;
  c->serviceIdText = bytes;
  c->services.reset(new ServiceTable);
  ServiceEntry e;
  e.id = 7;
  e.vendor = "VND";
  c->services->services.push_back(e);
  c->mapping.reset(new MappingTable);
  MappingVendor mv;
  mv.vendor = "VND";
  mv.mappingType = 1;
  MappingGroup g;
  g.mode = 2;
  g.kind = 1;
  for (uint32_t pe = 0; pe < 8; ++pe) g.entities.push_back(MappingEntity{pe * 1000, {uint16_t(pe)}});
  mv.groups.push_back(g);
  c->mapping->vendors.push_back(mv);
  int id = int(linkClientForTests(c));
  auto* u = new VoskUserInfo;
  u->userProfile.reset(new Profile);
  u->userProfile->entries.push_back(ProfileEntry{"VND", {0, 1, 2, 3, 4, 5, 6, 7}});
  u->userProfile->hasVariables = true;
  u->userProfile->variables.push_back({"V", bytes});
  int handle = int(addUserForTests(c, u));

  std::string part = bytes.substr(0, bytes.find('\0'));
  const std::string queries[] = {"S2I_" + part, "I2S_" + part, "I2T_" + part, "I2Q_" + part,
                                 "U." + part, "GET_VENDOR_SERVICE_LIST", "GET_SERVICEID_LIST"};
  for (const std::string& q : queries) {
    for (size_t cap : {size_t(1), size_t(8), size_t(300)}) {
      char buf[308];
      memset(buf, 0x5A, sizeof buf);
      VOSK_SpecialVariablesMC(handle, q.c_str(), buf, cap, -1);
      for (size_t i = cap; i < sizeof buf; ++i)
        if (buf[i] != 0x5A) abort();
    }
  }
  int count = 0;
  uint32_t* list = nullptr;
  VoskErrorRecord err{};
  char text[256];
  if (VOSK_GetPEList(handle, 7, part.c_str(), &count, &list, &err, text) == 0) {
    for (int i = 1; i < count; ++i)
      if (list[i - 1] >= list[i]) abort();
  }
  free(list);
  (void)id;
  resetForTests();
  return 0;
}
