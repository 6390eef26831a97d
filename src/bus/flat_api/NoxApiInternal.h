// What the flat API's own sources share: the process-wide handle lists and
// the entitlement set-up.
#pragma once

#include "bus/flat_api/NoxApi.h"
#include "busmsg/containers/NoxListOp.h"

namespace qmx {
namespace nox {

struct NoxApiState {
  NOX_listHead subscriptions{nullptr, nullptr};
  NOX_listHead publications{nullptr, nullptr};
  freeListHead subscriptionFree{};
  freeListHead publicationFree{};
  int subscribeDomain = NOX_DOMAIN_NETWORK;
  int publishDomain = NOX_DOMAIN_NETWORK;
  bool listsReady = false;
};

extern NoxApiState nox_state;

// Applies the keys of exactly the configuration file at `path` (the fuzz
// target's way in); the entitlement trace log is not opened.
void nox_api_read_config_file(const char* path);
// The entitlement agent's instance the API set up (none unless scheme 2 or
// lower, or 4).
_Ea_Lib_struct* nox_entitlement_agent();
// Forgets the sinks' process-wide forms. For tests.
void nox_api_reset_sinks_for_tests();
void nox_api_reset_publications_for_tests();
// The handle's kind when `handle` is a valid handle record, else -1.
int nox_handle_kind(const void* handle);
// Subject checks shared by subscriptions and publications: 0, 19 or 13.
int nox_check_subject(const char* subject, int discipline);

}  // namespace nox
}  // namespace qmx
