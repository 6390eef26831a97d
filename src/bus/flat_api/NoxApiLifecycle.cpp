// The flat API's lifecycle: the one-time initialisation with its
// configuration file "nox_api.cf", the entitlement set-up, flush and
// terminate, and the disabled version-5 entitlement hooks.
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "bus/flat_api/NoxApi.h"
#include "bus/flat_api/NoxApiInternal.h"
#include "bus/flat_api/NoxChannelApi.h"
#include "bus/flat_api/NoxEntitle.h"
#include "bus/sessions/NoxChannels.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

extern "C" {

int Subsc_version = 7;
int dqa_disabled = 0;
int nox_rpc_dictionary = 0;
int UseNewEntitlements = 0;
int nox_entl_publishcreate_mode = 1;
int nox_entl_failure_callback_mode = 2;
char nox_entl_bypass_flag = 0;
char nox_entl_failure_cancel_flag = 1;
const char* destination = "";
char* User = nullptr;
char* Group = nullptr;
int Mapstatus = 0;
char cancelOnDrop = 1;
NoxLog* et_log = nullptr;

}  // extern "C"

NoxApiState nox_state;

namespace {

// 0 not initialised, 1 initialising, 2 initialised.
int initState = 0;
// Set until the configuration, the lists and the dictionary request ran.
bool configPending = true;
// Set once the entitlement set-up and data-quality start succeeded; a
// failed set-up runs again on the next call.
bool entitlementsDone = false;
_Ea_Lib_struct* entlibHandle = nullptr;
bool entlibOwned = false;
_EntitleObjHandle* entitleId = nullptr;

// Integer value of a token; the target keeps its value when the text is not
// wholly a number.
void readInt(NoxCfileToken* t, int& target) { t->GetValueInt(target); }
void readBool(NoxCfileToken* t, int& target) {
  char v = static_cast<char>(target);
  if (t->GetValueBoolean(v)) target = v ? 1 : 0;
}

bool getDistribDomain(const char* text, int& out) {
  if (!text) return false;
  if (strcmp(text, "LOCAL") == 0) {
    out = NOX_DOMAIN_LOCAL;
  } else if (strcmp(text, "NETWORK") == 0) {
    out = NOX_DOMAIN_NETWORK;
  } else if (strcmp(text, "LOCAL_AND_NETWORK") == 0) {
    out = NOX_DOMAIN_BOTH;
  } else {
    return false;
  }
  return true;
}

void readMsaBlock(NoxCfileToken* block) {
  int localStack = 0;
  for (NoxCfileToken* c = block->first; c; c = c->next) {
    if (!c->name) continue;
    if (strcmp(c->name, "SUBSCRIBE_DISTRIBUTION_DOMAIN_DEFAULT") == 0) {
      getDistribDomain(c->value, nox_state.subscribeDomain);
    } else if (strcmp(c->name, "PUBLISH_DISTRIBUTION_DOMAIN_DEFAULT") == 0) {
      getDistribDomain(c->value, nox_state.publishDomain);
    } else if (strcmp(c->name, "STACKS") == 0) {
      for (NoxCfileToken* s = c->first; s; s = s->next)
        if (s->name && strcmp(s->name, "LOCAL_STACK") == 0) s->GetValueInt(localStack);
      if (localStack != 0) msa_set_local_stack(localStack & 0xFF);
    }
  }
  if ((nox_state.subscribeDomain != NOX_DOMAIN_NETWORK ||
       nox_state.publishDomain != NOX_DOMAIN_NETWORK) &&
      localStack == 0) {
    NoxOutput.Err("NOX API: Local data distribution expected...\n");
    NoxOutput.Err("NOX API: but no local stacks defined in nox_api.cf.\n");
  }
}

void applyServiceCfile(NoxCfile& cf, bool openTraceLog) {
  for (NoxCfileToken* t = cf.first; t; t = t->next) {
    const char* k = t->name;
    if (!k) continue;
    if (strcmp(k, "SUBSCR_VERSION") == 0) {
      readInt(t, Subsc_version);
    } else if (strcmp(k, "DISABLE_DQA") == 0) {
      readInt(t, dqa_disabled);
    } else if (strcmp(k, "ENTITLEMENTS_VERSION") == 0) {
      readInt(t, _Ea_Entitlements_version);
    } else if (strcmp(k, "USE_NEW_ENTITLEMENTS") == 0) {
      readBool(t, UseNewEntitlements);
    } else if (strcmp(k, "STATION_BASED_ENTITLEMENTS") == 0) {
      readBool(t, NOX_station_based_entitlements);
    } else if (strcmp(k, "ENTITLEMENTS_TRACE_PARAMETERS") == 0) {
      if (!openTraceLog) continue;
      delete et_log;
      et_log = new (std::nothrow) NoxLog();
      if (et_log) et_log->ReadCfileToken(t);
    } else if (strcmp(k, "LUME3API_TRACE_PARAMETERS") == 0) {
    } else if (strcmp(k, "ENTITLEMENTS_STANDALONE") == 0) {
      readInt(t, _Ea_Entitlements_standalone);
    } else if (strcmp(k, "ENTITLEMENTS_PUBLISHCREATE_CHECKING") == 0) {
      int v = -1;
      if (t->GetValueInt(v) && v >= 0 && v <= 2) nox_entl_publishcreate_mode = v;
    } else if (strcmp(k, "MSA") == 0) {
      readMsaBlock(t);
    } else if (strcmp(k, "IGNORE_NOSUBSCRIBERS_FOR_WILDCARDS") == 0) {
      readBool(t, nox_ignore_nosubs_for_wildcards);
    } else if (strcmp(k, "RPC_DICTIONARY") == 0) {
      readInt(t, nox_rpc_dictionary);
    } else if (strcmp(k, "FORMS") == 0 || strcmp(k, "LINK_PORT") == 0 ||
               strcmp(k, "LINK_TYPE") == 0 || strcmp(k, "TRY_TCP_LINK_METHOD_FIRST") == 0) {
    } else if (strcmp(k, "ABORT_FOR_DEBUG") == 0 || strcmp(k, "UPDATE_CHECK_DEBUG") == 0 ||
               strcmp(k, "LUME_SEND_RESUBSCRIBE") == 0) {
      NoxOutput.Err("NOX API:  nox_api.cf:  %s no longer supported.\n", k);
    } else if (strcmp(k, "HASH_VERSION") == 0) {
      readInt(t, nox_HashVersion);
    } else {
      NoxOutput.Err("NOX API:  Unknown nox_api.cf parameter:  %s\n", k);
    }
  }
}

void readServiceCfile() {
  NoxCfile cf;
  if (cf.ReadCfile("nox_api.cf")) applyServiceCfile(cf, true);
}

// The agent needs a bus session of its own to run; an instance the
// application already created (with its session) is used as it is.
int createAgent(bool nonBlocking) {
  if (entlibHandle) return EA_OK;
  if (_Ea_Lib_struct* mine = Ea_MyLibrary()) {
    entlibHandle = mine;
    entlibOwned = false;
    return EA_OK;
  }
  int rc = nonBlocking ? Ea_LibCreate(&entlibHandle, EA_PROPERTY_NON_BLOCKING_FLAG, 1, 0)
                       : Ea_LibCreate(&entlibHandle, 0);
  entlibOwned = rc == EA_OK && entlibHandle;
  if (rc != EA_OK) entlibHandle = nullptr;
  return rc;
}

int setUpEntitlements() {
  if (nox_entl_bypass_flag == 1) return NOX_OK;
  if (UseNewEntitlements) {
    _Ea_Entitlements_version = Nox_EntlInit(_Ea_Entitlements_version, et_log);
    return NOX_OK;
  }
  if (_Ea_Entitlements_version <= 2) {
    char login[512];
    const char* user = _noxGetUserName(login, sizeof login);
    if (!user || !*user) user = "+";
    free(User);
    User = strdup(user);
    const char* group = getenv("TRADER_GROUP");
    if (!group || !*group) group = "+";
    free(Group);
    Group = strdup(group);
    if (!entitleId && (!User || !Group || entitleObj_Create(&entitleId, User, Group) != 0)) {
      NoxOutput.Err("Nox_Init: Unable to create the entitlement object\n");
      entitleId = nullptr;
    }
    createAgent(true);
    return NOX_OK;
  }
  if (_Ea_Entitlements_version == 4) {
    if (createAgent(false) != EA_OK || !entlibHandle) return NOX_ERR_INITIALIZATION_FAILED;
    char* name = Ea_Username();
    if (!name) return NOX_ERR_INITIALIZATION_FAILED;
    free(User);
    User = name;
    return NOX_OK;
  }
  return NOX_OK;
}

// The switches that let requests through are as designed; an operator sees
// them in the log.
void reportOpenEntitlements() {
  if (nox_entl_bypass_flag == 1) {
    NoxOutput.Err("Nox_Init: entitlement checks are bypassed\n");
  } else if (_Ea_Entitlements_version == 3 || _Ea_Entitlements_version > 4) {
    NoxOutput.Err("Nox_Init: entitlement scheme %d: entitlement checks are off\n",
                  _Ea_Entitlements_version);
  } else if (_Ea_Entitlements_version == 4 && _Ea_Entitlements_standalone == 1) {
    NoxOutput.Err(
        "Nox_Init: ENTITLEMENTS_STANDALONE 1: requests the entitlement agent cannot evaluate "
        "pass\n");
  }
}

int initialisationBody() {
  if (configPending) {
    configPending = false;
    readServiceCfile();
    NOX_listOp_Init(&nox_state.subscriptions);
    NOX_listOp_Init(&nox_state.publications);
    if (freeList_Create(&nox_state.subscriptionFree, 200, sizeof(Sub_nox_node)) != 0 ||
        freeList_Create(&nox_state.publicationFree, 200, sizeof(Pub_nox_node)) != 0) {
      configPending = true;
      return NOX_ERR_OUT_OF_RESOURCES;
    }
    nox_state.listsReady = true;
    if (nox_rpc_dictionary > 0) Nox_RpcDictionary(nox_rpc_dictionary);
    reportOpenEntitlements();
  }
  if (entitlementsDone) return NOX_OK;
  int rc = setUpEntitlements();
  if (rc != NOX_OK) return rc;
  entitlementsDone = true;
  if (!dqa_disabled) {
    Nox_dqa_enable();
    nox_dqa_check_cmon();
    if (expect_cmon) expect_cmon_hb();
  }
  return NOX_OK;
}

// Flushes the output of the process's channel multiplexer and says how it
// went: NOX_OK when there is no multiplexer (nothing to flush) or the
// output went to the link (all of it when waiting), NOX_ERR_COMM_DAEMON
// when there is no link to the channel server, the link failed during the
// flush, or a waiting flush ended with output still unwritten.
int flushOutput(bool wait) {
  NoxChannels* channels = chan_DefaultNoxChannels();
  if (!channels) return NOX_OK;
  if (!channels->IsConnected()) return NOX_ERR_COMM_DAEMON;
  chan_FlushOutQueue(wait ? 1 : 0);
  if (!channels->IsConnected()) return NOX_ERR_COMM_DAEMON;
  if (wait) {
    const NoxCom* link = channels->GetLink();
    if (link && (link->GetOutputUsed() > 0 || link->GetNumOutQueued() > 0))
      return NOX_ERR_COMM_DAEMON;
  }
  return NOX_OK;
}

}  // namespace

void nox_api_read_config_file(const char* path) {
  NoxCfile cf;
  if (path && cf.ReadFile(path, nullptr)) applyServiceCfile(cf, false);
}

int nox_api_initialized() { return nox_state.listsReady ? 1 : 0; }
_EntitleObjHandle* nox_entitle_object() { return entitleId; }
_Ea_Lib_struct* nox_entitlement_agent() { return entlibHandle; }

void nox_api_reset_for_tests() {
  if (nox_state.listsReady) {
    while (auto* s = reinterpret_cast<Sub_nox_node*>(nox_state.subscriptions.first)) {
      _Nox_traversing_lists = 0;
      if (s->head.self != s) break;
      if (s->discipline == NOX_DISCIPLINE_LUME && s->engine)
        nrti_unsubscribe(static_cast<Rti_node*>(s->engine));
      if (s->discipline == NOX_DISCIPLINE_MSA && s->engine)
        nox_rtdestroy(static_cast<Nox_rtitem*>(s->engine));
      s->engine = nullptr;
      nox_release_subscription(s);
    }
    while (auto* p = reinterpret_cast<Pub_nox_node*>(nox_state.publications.first)) {
      if (p->head.self != p) break;
      nox_release_publication(p);
    }
    freeList_Destroy(&nox_state.subscriptionFree);
    freeList_Destroy(&nox_state.publicationFree);
  }
  nox_state = NoxApiState();
  nox_api_reset_sinks_for_tests();
  nox_api_reset_publications_for_tests();
  initState = 0;
  configPending = true;
  entitlementsDone = false;
  if (entitleId) entitleObj_Destroy(entitleId);
  entitleId = nullptr;
  entitleObj_ResetForTests();
  if (entlibOwned && entlibHandle) Ea_LibDestroy(&entlibHandle, 0);
  entlibHandle = nullptr;
  entlibOwned = false;
  free(User);
  User = nullptr;
  free(Group);
  Group = nullptr;
  delete et_log;
  et_log = nullptr;
  Subsc_version = 7;
  dqa_disabled = 0;
  nox_rpc_dictionary = 0;
  UseNewEntitlements = 0;
  nox_entl_publishcreate_mode = 1;
  nox_entl_failure_callback_mode = 2;
  nox_entl_bypass_flag = 0;
  nox_entl_failure_cancel_flag = 1;
  destination = "";
  Mapstatus = 0;
  cancelOnDrop = 1;
  _Ea_Entitlements_version = 4;
  _Ea_Entitlements_standalone = 1;
  NOX_station_based_entitlements = 1;
  nox_ignore_nosubs_for_wildcards = 0;
  nox_HashVersion = 1;
}

extern "C" {

int Nox_Init(int) {
  // A failed entitlement set-up is tried again rather than reported as done.
  if (!configPending && entitlementsDone) return NOX_OK;
  return initialisationBody();
}

int Nox_Initialize(int id, ...) {
  // 1 while the body runs: its own subscriptions initialise with it.
  if (initState != 0) return NOX_OK;
  int mode = nox_entl_publishcreate_mode;
  int failureMode = nox_entl_failure_callback_mode;
  char bypass = nox_entl_bypass_flag;
  int rc = NOX_OK;
  va_list ap;
  va_start(ap, id);
  for (; id != 0; id = va_arg(ap, int)) {
    if (id == NOX_PROPERTY_PUBLISHCREATE_CHECKING) {
      mode = static_cast<int>(va_arg(ap, intptr_t));
    } else if (id == NOX_PROPERTY_ENTL_FAILURE_MODE) {
      failureMode = static_cast<int>(va_arg(ap, intptr_t));
    } else if (id == 40) {
      (void)va_arg(ap, intptr_t);
    } else if (id == NOX_PROPERTY_ENTL_BYPASS) {
      bypass = static_cast<char>(va_arg(ap, intptr_t) & 0xFF);
    } else if (id == NOX_PROPERTY_RPC_DICTIONARY) {
      nox_rpc_dictionary = static_cast<int>(va_arg(ap, intptr_t));
    } else {
      rc = id >= 113 || id < 0 ? NOX_ERR_BAD_ARGUMENT : NOX_ERR_UNSUPPORTED_PROPERTY;
      break;
    }
  }
  va_end(ap);
  nox_entl_publishcreate_mode = mode;
  nox_entl_failure_callback_mode = failureMode;
  nox_entl_bypass_flag = bypass;
  if (rc != NOX_OK) return rc;
  initState = 1;
  rc = initialisationBody();
  // A failure is returned now and the set-up tried again by the next call.
  initState = rc == NOX_OK ? 2 : 0;
  if (nox_entl_bypass_flag == 0)
    NoxOutput.Err("Nox_Initialize: >>> ENTITLEMENTS VERSION %d <<<\n", _Ea_Entitlements_version);
  return rc;
}

int Nox_Flush(void) { return flushOutput(false); }

int Nox_BlockingFlush(void) { return flushOutput(true); }

int Nox_Terminate(void) {
  chan_RemoveAllHandlers();
  return flushOutput(true);
}

void _nox_Shutdown(void) {
  if (UseNewEntitlements) {
    Nox_EntlShutdown();
    return;
  }
  if (entlibOwned && entlibHandle) Ea_LibDestroy(&entlibHandle, 0);
  entlibHandle = nullptr;
  entlibOwned = false;
  free(User);
  User = nullptr;
}

int Nox_EntlInit(int, NoxLog*) {
  NoxOutput.Err("\nENTL V5 client support has been disabled (1)\n\n");
  return 0;
}

int Nox_CheckPublishEntls(Pub_nox_node*, const char*) {
  NoxOutput.Err("\nENTL V5 client support has been disabled (2)\n\n");
  return NOX_ERR_PERMISSION_DENIED;
}

int Nox_CheckSubscribeEntls(Sub_nox_node*, Nox_msg*, const char*) {
  NoxOutput.Err("\nENTL V5 client support has been disabled (3)\n\n");
  return NOX_ERR_PERMISSION_DENIED;
}

void Nox_EntlShutdown(void) { NoxOutput.Err("\nENTL V5 client support has been disabled (4)\n\n"); }

int _nox_set_socket_blocking_mode(int fd, int blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return flags;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags);
}

}  // extern "C"

namespace {

// Does at unload what Nox_Terminate does.
struct PrivateNoxManagement {
  ~PrivateNoxManagement() {
    if (chan_DefaultNoxChannels()) Nox_Terminate();
  }
} privateNoxManagement;

}  // namespace

}  // namespace nox
}  // namespace qmx
