// Internals of the checks shared with usage logging and the tests. Every
// function expects the library lock to be held.
#pragma once

#include <string>

#include "entitlement/lib/voskInternal.h"

namespace vosk {

// One denial: the element's dictionary entry and how it was refused.
struct DenialEntry {
  const DictEntry* record = nullptr;
  int profileKind = 0;  // 1 user, 2 position, 3 application
  int elementKind = 0;  // 1 exchange, 2 product, 3 specialist, 4 composite
  bool subscribed = true;
};
// 16 groups of three (profile kinds 1-3): exchange 0, composite 1, product 2,
// specialist 3, unsubscribed product 10, unsubscribed specialist 11.
struct DenialTable {
  DenialEntry entries[48];
};

int GetVendorName(VoskClientInfo* c, uint32_t sid, std::string* vendor, VoskErrorRecord* err,
                  char* text);
const MappingVendor* GetMappingInfo(VoskClientInfo* c, const std::string& vendor,
                                    VoskErrorRecord* err, char* text);
int LookupMapFromAis(VoskClientInfo* c, uint32_t element, const DictEntry** out);
void SmartMakeAccessDenied(VoskClientInfo* c, uint32_t element, int flags, DenialTable* table,
                           int kind);
int MakeAccessDenied(const std::string& vendor, const DenialTable* table, VoskErrorRecord* err,
                     char* text);
// 1 met, 2 not met, 3 not mapped.
int VerifyPc2User(VoskClientInfo* c, const MappingVendor* mv, const std::string& vendor,
                  VoskUserInfo* u, uint32_t pe, VOSK_GRANT_RECORD* grant, DenialTable* table,
                  bool secondPass);
int VOSK_ItemVerifyInternal(VoskClientInfo* c, VoskUserInfo* u, const uint8_t* lock, size_t len,
                            VOSK_GRANT_RECORD* grant, VoskErrorRecord* err, char* text);
int fn_match(const char* pattern, const char* item);
bool wildmatch(const char* pattern, const char* text);

int VOSK_ItemSuccessLog(VoskClientInfo* c, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                        VOSK_GRANT_RECORD* grant);
int VOSK_InsertSuccessLog(VoskClientInfo* c, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                          VOSK_GRANT_RECORD* grant);
int VOSK_SubscriptionSuccessLog(VoskClientInfo* c, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                                VOSK_GRANT_RECORD* grant);
int VOSK_PublicationSuccessLog(VoskClientInfo* c, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                               VOSK_GRANT_RECORD* grant);

}  // namespace vosk
