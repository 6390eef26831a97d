// Feeds arbitrary bytes to everything of the entitlement client that reads
// the daemon's bytes: the first byte picks a message type whose handler gets
// the rest as its payload (on a client with users waiting for answers), and
// the same bytes go through the table, profile, image and bitmap decoders;
// the lines the library keeps for the log are taken afterwards.
#include <cstdint>
#include <cstdlib>

#include "entitlement/lib/vosk.h"
#include "entitlement/lib/voskInternal.h"

using namespace vosk;

namespace {

const uint8_t kTypes[] = {5, 6, 20, 51, 55, 56, 58, 60, 61, 62, 63, 69};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 70000) return 0;
  const uint8_t* p = data + 1;
  size_t n = size - 1;

  // Decoders on their own.
  Profile pr;
  decodeProfile(p, n, &pr);
  DictTable d;
  decodeDictionary(p, n, &d);
  ServiceTable s;
  decodeServices(p, n, &s);
  MappingTable m;
  decodeMapping(p, n, &m);
  FilterTable f;
  decodeFilter(p, n, &f);
  ConfigRecord c;
  decodeConfig(p, n, &c);
  DbplHandle h;
  dbplOpenRdMessage(p, n, &h);
  for (int r = 0; r < 16; ++r) {
    int64_t rec = dbplRd(r, &h);
    if (rec >= 0 && size_t(rec) + dbplRecLength(&h, rec) > n) abort();
  }
  dbplCloseRd(&h);
  uint8_t bitmap[64];
  if (RLE_Uncompress(p, bitmap, n, sizeof bitmap) > sizeof bitmap) abort();
  {
    VoskUserInfo u;
    installProfiles(&u, p, n);
  }

  // A message handler on a client that is not listed: callbacks find the
  // client gone afterwards and stop, as they would after an exit.
  VoskClientInfo* client = new VoskClientInfo;
  client->state = (data[0] & 0x80) ? kClientUp : kClientConnecting;
  for (uint32_t i = 1; i <= 3; ++i) {
    VoskUserInfo* u = new VoskUserInfo;
    u->state = i == 1 ? kUserLoginPending : i == 2 ? kUserReloginPending : kUserLoggedIn;
    u->handle = 100000 + i;
    u->pendingMessageId = i;
    snprintf(u->userName, sizeof u->userName, "user");
    insertUsrOfMessage(client, u);
    insertUserHandle(client, u);
    u->older = client->users;
    if (client->users) client->users->newer = u;
    client->users = u;
  }
  vosk_lock();
  uint8_t type = kTypes[data[0] % sizeof kTypes];
  switch (type) {
    case 5: ProcessFilterUpd(client, p, n); break;
    case 51: ProcessPrimary(client, p, n); break;
    case 55: ProcessLoginSuccess(client, p, n); break;
    case 56: ProcessLoginFailure(client, p, n); break;
    case 58: ProcessLogoutSuccess(client, p, n); break;
    case 60: ProcessReLoginSuccess(client, p, n); break;
    case 61: ProcessForceLogout(client, p, n); break;
    case 62: ProcessReVerify(client, p, n); break;
    case 63:
      ProcessDictUpd(client, p, n, 0);
      break;
    case 69: ProcessReLoginFailure(client, p, n); break;
    default: break;
  }
  while (client->users) RemoveUserHandle(client, client->users);
  vosk_unlock();
  delete client;
  // The lines kept for the log about what the decoders could not read.
  char line[40];
  while (VOSK_TakeNotice(line, sizeof line) == 1) {
  }
  return 0;
}
