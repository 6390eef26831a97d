// Shared internals of the entitlement client library: the client and user
// records, the library lock, the daemon's tables in decoded form and the
// decoders that the unit tests and fuzz targets drive directly.
//
// The daemon's tables and the users' profiles arrive as byte images. They are
// decoded once, when they arrive, into the structures below; every count and
// length is checked against the bytes that remain, and what would lead past
// the end is treated as the end. The checks and lookups then walk these
// structures only.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entitlement/lib/vosk.h"
#include "foundation/Plat/ByteCursor.h"
#include "foundation/Plat/ByteOrder.h"

namespace vosk {

// ---------------------------------------------------------------------------
// Byte helpers: the daemon's integers are big-endian (ByteOrder.h).

inline uint16_t be16(const uint8_t* p) { return qmx::support::loadBe16(p); }
inline uint32_t be32(const uint8_t* p) { return qmx::support::loadBe32(p); }
inline void put16(uint8_t* p, uint32_t v) { qmx::support::storeBe16(p, uint16_t(v)); }
inline void put32(uint8_t* p, uint32_t v) { qmx::support::storeBe32(p, v); }

// A bounded reader over received bytes (ByteCursor.h): every read checks
// what remains and, on a short input, marks the reader failed and yields
// zeros.
class Reader : public qmx::support::ByteReader {
 public:
  using ByteReader::ByteReader;
  // Length byte L, L bytes, a pad byte when L is even.
  std::string padded() {
    uint8_t l = u8();
    const uint8_t* b = bytes(l);
    if (!b) return std::string();
    if (l % 2 == 0) skip(1);
    return std::string(reinterpret_cast<const char*>(b), l);
  }
};

// ---------------------------------------------------------------------------
// Frames: 12-byte header (u16 length, 12, 0, more, 4, 4, type, 4 reserved)
// followed by elements {tag u8, length u16, value}.

enum { kFrameHeader = 12, kFrameMax = 65535, kFrameBuffer = 65536 };

struct Element {
  uint8_t tag;
  uint16_t length;
  const uint8_t* value;
};

// Calls fn(element) for each element of a payload; an element whose length
// runs past the end ends the walk.
template <class F>
void walkElements(const uint8_t* p, size_t n, F fn) {
  size_t at = 0;
  while (n - at >= 3) {
    uint16_t len = be16(p + at + 1);
    if (n - at - 3 < len) return;
    fn(Element{p[at], len, p + at + 3});
    at += 3 + size_t(len);
  }
}

// The last value of each tag in a payload.
struct Elements {
  const Element* find(uint8_t tag) const {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (it->tag == tag) return &*it;
    return nullptr;
  }
  std::string text(uint8_t tag, size_t max) const {
    const Element* e = find(tag);
    if (!e) return std::string();
    size_t n = e->length < max ? e->length : max;
    return std::string(reinterpret_cast<const char*>(e->value), n);
  }
  // A u32 of the element's first 4 bytes (or its whole value if shorter).
  uint32_t number(uint8_t tag, uint32_t dflt = 0) const {
    const Element* e = find(tag);
    if (!e) return dflt;
    uint32_t v = 0;
    for (size_t i = 0; i < e->length && i < 4; ++i) v = (v << 8) | e->value[i];
    return v;
  }
  std::vector<Element> list;
};
Elements parseElements(const uint8_t* p, size_t n);

// Builds a frame into a buffer of kFrameBuffer bytes.
class FrameBuilder {
 public:
  FrameBuilder(uint8_t* buf, uint8_t type);
  bool add(uint8_t tag, const void* value, size_t length);
  bool addText(uint8_t tag, const char* text);
  bool addU32(uint8_t tag, uint32_t v);
  bool addU16(uint8_t tag, uint16_t v);
  // Writes the length; 0 when something did not fit.
  size_t finish();

 private:
  uint8_t* buf_;
  size_t len_ = kFrameHeader;
  bool ok_ = true;
};

void MakeIPCHeader(uint8_t* header, uint32_t totalLength, uint8_t headerLength, uint8_t byte3,
                   uint8_t byte4, uint8_t protocol, uint8_t version, uint8_t type);

// ---------------------------------------------------------------------------
// Decoded tables.

struct ProfileEntry {
  std::string vendor;
  std::vector<uint16_t> codes;  // ascending as sent
};

struct Profile {
  uint8_t kind = 0;
  std::string name;
  std::vector<ProfileEntry> entries;
  bool hasVariables = false;
  std::vector<std::pair<std::string, std::string>> variables;
  const ProfileEntry* findVendor(const std::string& vendor) const;
};

// Decodes one profile record (header included). False when the record is too
// short for its header; counts past the end are cut.
bool decodeProfile(const uint8_t* p, size_t n, Profile* out);

// Value of a variable; false when the profile has no variables or no such name.
bool FindSpVariable(const Profile* profile, const char* name, std::string* value);

// Decompresses `n` bytes into `dst` of `dstSize` bytes; never reads past the
// input nor writes past dst. Returns the bytes written.
size_t RLE_Uncompress(const uint8_t* src, uint8_t* dst, size_t n, size_t dstSize);

struct DictEntry {
  uint32_t code = 0;
  std::string name;
  uint8_t marker = 0;
  char typeLetter = 0;  // when marker is 2
  char subLetter = 0;
};
struct DictTable {
  std::vector<DictEntry> entries;  // ascending by code as sent
  const DictEntry* find(uint32_t code) const;
};

struct ServiceEntry {
  uint16_t id = 0;
  std::string vendor;
  bool hasQos = false;
  uint16_t timeliness = 0;  // 1 delayed
  uint32_t quality = 0;
};
struct ServiceTable {
  std::vector<ServiceEntry> services;
  const ServiceEntry* find(uint32_t id) const;
};

struct MappingEntity {
  uint32_t pe = 0;
  std::vector<uint16_t> codes;
};
struct MappingGroup {
  uint8_t mode = 0;                     // 1 AND, 2 OR
  uint8_t kind = 0;                     // 1 exchange, 2 product, 3 specialist
  std::vector<MappingEntity> entities;  // ascending by PE as sent
  const MappingEntity* find(uint32_t pe) const;
};
struct MappingVendor {
  std::string vendor;
  uint8_t mappingType = 0;
  uint8_t flags = 0;  // bit 0: deny all inserts
  std::vector<MappingGroup> groups;
};
struct MappingTable {
  std::vector<MappingVendor> vendors;
  const MappingVendor* find(const std::string& vendor) const;
};

struct FilterTable {
  uint32_t flags = 0;
  std::string user, position, application, item;
};

struct Rule {
  uint16_t code = 0;
  std::string pattern;
};
struct RuleVendor {
  std::string vendor;
  std::vector<Rule> rules;
};
struct RuleBlock {
  std::vector<RuleVendor> vendors;
  // Every vendor entry and rule the block counts was read within its length.
  bool whole = true;
  const RuleVendor* find(const std::string& vendor) const;
};

struct QosEntry {
  std::string service;
  uint16_t qualityId = 0;
  uint16_t second = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
};
struct QosBlock {
  std::vector<QosEntry> entries;
};

struct SubRule {
  std::string vendor;
  uint16_t code = 0;
  std::string pattern;
};

// What a configuration record carried.
struct ConfigRecord {
  bool hasServiceId = false;
  std::string serviceId;
  std::unique_ptr<RuleBlock> insertInfo, subscriptionInfo;
  std::unique_ptr<QosBlock> qosMapping;
  std::vector<SubRule> subscriptionRules;  // sorted by vendor name on load
  bool permOff = false;
  // Entries the client could not read, one line each, for the log.
  std::vector<std::string> unread;
  // One of those could have carried subscription rules (an entry of a name
  // this client does not know, one without a name, one the record cut, a
  // "Subscription_Info" block or an "LSBE." rule that did not read whole):
  // no service's lack of rules can then be taken as read.
  bool subscriptionRulesUnread = false;
};

// Table decoders (record header included).
bool decodeDictionary(const uint8_t* p, size_t n, DictTable* out);
bool decodeServices(const uint8_t* p, size_t n, ServiceTable* out);
bool decodeMapping(const uint8_t* p, size_t n, MappingTable* out);
bool decodeFilter(const uint8_t* p, size_t n, FilterTable* out);
bool decodeConfig(const uint8_t* p, size_t n, ConfigRecord* out);
bool decodeRuleBlock(const uint8_t* p, size_t n, RuleBlock* out);
bool decodeQosBlock(const uint8_t* p, size_t n, QosBlock* out);

// ---------------------------------------------------------------------------
// Database image reader.

enum { kDbplSlots = 8 };

struct DbplHandle {
  uint8_t mode = 0;  // 1 file reader, 2 memory reader, 3 file writer, 4 memory writer
  uint8_t callerOwned = 0;
  const uint8_t* image = nullptr;  // memory reader
  size_t imageSize = 0;
  FILE* file = nullptr;
  std::unique_ptr<std::vector<uint8_t>> fileBytes;  // file reader: the whole file
  uint8_t* writePosition = nullptr;
  uint8_t* writeEnd = nullptr;
  uint32_t presence = 0;
  uint8_t headerPresentA = 0, headerPresentB = 0;
  uint16_t headerA1 = 0, headerA2 = 0;
  uint32_t headerB1 = 0, headerB2 = 0;
  uint16_t status = 0;
  int systemError = 0;
  // Offsets of records from the image start (memory) or the file start.
  struct Slot {
    int64_t first = -1, current = -1;
    uint32_t count = 0, nextIndex = 0;
  } slot[kDbplSlots];
};

// The image bytes are not copied: the memory reader refers to them, and
// records it hands out lie inside [image, image + size). Records whose
// length would pass the end of the image end the scan.
DbplHandle* dbplOpenRdMessage(const uint8_t* image, size_t size, DbplHandle* handle);
DbplHandle* dbplOpenRdFile(const char* path, DbplHandle* handle);
DbplHandle* dbplOpenWrFile(const char* path, DbplHandle* handle);
DbplHandle* dbplOpenWrMessage(uint8_t* buffer, size_t capacity, DbplHandle* handle);
// Offset of the record (memory: from the image start; file: file offset), or
// -1 for none.
int64_t dbplRd(int request, DbplHandle* handle);
uint32_t dbplRecLength(DbplHandle* handle, int64_t record);
// Copies a memory reader's record out (header included); false for none.
bool dbplRecord(DbplHandle* handle, int64_t record, const uint8_t** p, size_t* n);
void dbplCloseRd(DbplHandle* handle);
void dbplCloseWr(DbplHandle* handle);

int VOSKget_memory(size_t size, void** out);
int VOSKcget_memory(size_t count, size_t size, void** out);
void VOSKunget_memory(void* p);

// ---------------------------------------------------------------------------
// PE locks (version 3): sections of a service id and an expression in
// nibbles: digits, 0xA ends a clause (AND), 0xB separates entities (OR),
// 0xC ends the lock, 0xD ends a section.

struct PeClause {
  std::vector<uint8_t> nibbles;    // as they stand in the lock
  std::vector<uint32_t> entities;  // their values
};
struct PeSection {
  uint16_t serviceId = 0;
  std::vector<PeClause> clauses;
};
// False when the lock ends before its end marker.
bool parsePeLock(const uint8_t* lock, size_t length, std::vector<PeSection>* out);

// The same lock read in place, without copying it (the checks' path):
//   PeLockReader r(lock, length);
//   while (r.nextSection(&sid)) while (r.nextClause()) while (r.nextEntity(&e)) ...
// Leaving a loop early is allowed: the next call of an outer loop skips what
// is left. valid() holds exactly when parsePeLock would accept the lock; the
// reader stops (and bad() turns true) where the bytes end early.
class PeLockReader {
 public:
  PeLockReader(const uint8_t* lock, size_t length) : lock_(lock), total_(length * 2) {}
  static bool valid(const uint8_t* lock, size_t length);
  bool nextSection(uint16_t* serviceId);
  bool nextClause();
  bool nextEntity(uint32_t* entity);
  bool bad() const { return bad_; }
  bool ended() const { return ended_; }

 private:
  // Nibble at pos_, or -1 (and bad) past the end.
  int peek() {
    if (pos_ >= total_) {
      bad_ = true;
      return -1;
    }
    return pos_ % 2 == 0 ? lock_[pos_ / 2] >> 4 : lock_[pos_ / 2] & 0x0F;
  }

  const uint8_t* lock_;
  size_t total_;
  size_t pos_ = 2;  // after the version byte
  bool inSection_ = false;
  bool inClause_ = false;
  bool ended_ = false;
  bool bad_ = false;
};

// Inline: a check walks a lock once or twice, a few nibbles each.
enum : int { kPeAnd = 0xA, kPeOr = 0xB, kPeEnd = 0xC, kPeNext = 0xD };

inline bool PeLockReader::nextSection(uint16_t* serviceId) {
  if (inSection_) {
    while (nextClause()) {
    }
    if (bad_ || ended_) return false;
    // The section marker and the pad nibble up to the next byte.
    pos_ += pos_ % 2 == 0 ? 2 : 1;
    inSection_ = false;
  }
  if (bad_ || ended_) return false;
  if (pos_ + 4 > total_) {
    bad_ = true;
    return false;
  }
  *serviceId = qmx::support::loadBe16(&lock_[pos_ / 2]);
  pos_ += 4;
  inSection_ = true;
  return true;
}

inline bool PeLockReader::nextClause() {
  if (!inSection_) return false;
  if (inClause_) {
    uint32_t ignored;
    while (nextEntity(&ignored)) {
    }
  }
  int v = peek();
  if (v < 0) return false;
  if (v == kPeEnd || v == kPeNext) {
    if (v == kPeEnd) ended_ = true;
    return false;  // the marker stays for nextSection
  }
  inClause_ = true;
  return true;
}

inline bool PeLockReader::nextEntity(uint32_t* entity) {
  if (!inClause_) return false;
  uint32_t value = 0;
  bool any = false;
  for (;;) {
    int v = peek();
    if (v < 0) {
      inClause_ = false;
      return false;
    }
    if (v == kPeAnd || v == kPeEnd || v == kPeNext) {
      if (v == kPeAnd) ++pos_;
      inClause_ = false;
      break;
    }
    ++pos_;
    if (v == kPeOr) {
      if (any) {
        *entity = value;
        return true;
      }
      continue;
    }
    value = value * 10 + uint32_t(v);
    any = true;
  }
  if (any) *entity = value;
  return any;
}

// ---------------------------------------------------------------------------
// Client and user records.

enum UserState : uint32_t {
  kUserLoginPending = 1,
  kUserReloginPending = 3,
  kUserLoggedIn = 4,
  kUserRecoveryPending = 5,
  kUserLogoutPending = 6,
};
enum ClientState : uint32_t { kClientDown = 1, kClientConnecting = 2, kClientUp = 3 };

struct VoskUserInfo {
  uint32_t state = 0;
  uint32_t handle = 0;
  uint32_t pendingMessageId = 0;
  // When the last login, recovery login or relogin went to the daemon
  // (monotonic milliseconds); read while the state says it is unanswered.
  int64_t requestSentMs = 0;
  char userName[33] = {};
  char position[275] = {};
  char resolvedPosition[256] = {};
  char applicationId[33] = {};
  std::unique_ptr<Profile> userProfile, positionProfile, applicationProfile;
  std::vector<uint8_t> permissionBitmap;
  uint32_t permissionBitmapBase = 0;
  char jnvpexServices[256] = {};
  int usageArgument = 0;
  uint8_t checkPermissions = 1;
  uint8_t amFlag = 0;
  VoskUserInfo* newer = nullptr;
  VoskUserInfo* older = nullptr;
};

enum { kUsageBuffer = 131072, kUsagePrimaryBuffer = 32768 };

// The mapping table inverted per vendor (element code to permission
// entities) with its cache of computed entity lists; built on the first
// entity-list request and dropped with every new mapping table.
struct VoskInvertedDictionary;
struct VoskInvertedDictionaryDeleter {
  void operator()(VoskInvertedDictionary* d) const;
};
using VoskInvertedDictionaryPtr =
    std::unique_ptr<VoskInvertedDictionary, VoskInvertedDictionaryDeleter>;

struct VoskClientInfo {
  uint32_t state = kClientDown;
  uint32_t nextMessageId = 1;
  int channel = -1;
  int bindOut1 = 0, bindOut2 = 0;
  int usageStoreMode = 2;
  int primaryFlag = 0;
  pthread_t creatorThread{};
  char clientName[257] = {};
  uint32_t clientId = 0;
  VoskUserInfo* users = nullptr;  // newest first
  std::unique_ptr<DictTable> dictionary;
  std::unique_ptr<MappingTable> mapping;
  VoskInvertedDictionaryPtr inverted;
  std::unique_ptr<ServiceTable> services;
  std::unique_ptr<FilterTable> filter;
  bool hasServiceIdText = false;
  std::string serviceIdText;
  std::unique_ptr<RuleBlock> insertInfo, subscriptionInfo;
  std::unique_ptr<QosBlock> qosMapping;
  std::vector<SubRule> subscriptionRules;
  // The last configuration record left subscription rules unread: a service
  // without rules read refuses its items instead of allowing them.
  bool subscriptionRulesUnread = false;
  char localAddress[256] = {};
  int64_t lastReceiveMs = 0;  // monotonic
  int64_t lastPingMs = 0;     // keep-alive clock of this client (monotonic)
  int pingEnabled = 0;
  uint8_t permissioningEnabled = 1;
  uint8_t usageFilesShared = 0;
  VoskClientInfo* next = nullptr;
  uint32_t dictionaryChecksum = 65536;
  uint8_t connectedBefore = 0;
  uint8_t multiConnection = 0;
  char hosts[1026] = "localhost:8211";
  char userDefinedId[1026] = {};
  int pingOption = 0;
  int forceLowerCase = 0, forceUpperCase = 0;
  std::multimap<uint32_t, VoskUserInfo*> messageIds;
  VoskCallbacks callbacks{};
  uint8_t frame[kFrameBuffer] = {};
  std::vector<uint8_t> dictionaryBuffer;
  bool dictionaryIncomplete = false;  // a fragment was lost
  int usageLength = 0;
  uint8_t usageBuffer[kUsageBuffer] = {};
};

// The library lock; every record is touched only while it is held.
void vosk_lock();
void vosk_unlock();
VoskClientInfo* vosk_mutexLock();
VoskClientInfo* vosk_mutexLockMC(int clientId);
VoskClientInfo* vosk_mutexLockWithHandle(int handle, int clientId);
void vosk_mutexUnlock();
VoskClientInfo* vosk_FindClientInfo(int handle, int clientId, int byIdOnly);
// Client by id, in either list (lock held).
VoskClientInfo* findClientById(uint32_t id);
// The classic client (lock held), for the usage flush.
VoskClientInfo* classicClient();

VoskUserInfo* FindUsrOfHandle(VoskClientInfo* client, uint32_t handle);
VoskUserInfo* FindUsrOfMessage(VoskClientInfo* client, uint32_t messageId);
VoskUserInfo* insertUsrOfMessage(VoskClientInfo* client, VoskUserInfo* user);
void deleteUsrOfMessage(VoskClientInfo* client, uint32_t messageId);
VoskUserInfo* RemoveUserHandle(VoskClientInfo* client, VoskUserInfo* user);
bool insertUserHandle(VoskClientInfo* client, VoskUserInfo* user);
uint32_t takeHandle();

int Flush_IPC_Channel(int channel);
// Sends `length` bytes of the client's frame; 0 or the IPC error number.
int sendFrame(VoskClientInfo* client, size_t length);
// Connection loss; `unlockAroundClose` releases the lock around slot 9.
// Returns the client, or null when it went while the lock was released.
VoskClientInfo* connectionLost(VoskClientInfo* client, bool unlockAroundClose);
// Keep-alive of a client in state 3 with pinging on; returns the client, or
// null when it went while the lock was released.
VoskClientInfo* keepAlive(VoskClientInfo* client, bool force);

// Runs a callback with the lock released and looks the client up again by id;
// returns the client, or null when it went meanwhile.
template <class F>
VoskClientInfo* callUnlocked(VoskClientInfo* client, F fn) {
  uint32_t id = client->clientId;
  vosk_unlock();
  fn();
  vosk_lock();
  return findClientById(id);
}

// Keeps a line for the log (VOSK_TakeNotice); lock held.
void keepNotice(const std::string& line);

// Reply handlers (lock held).
void ProcessLoginSuccess(VoskClientInfo* c, const uint8_t* p, size_t n);
void ProcessLoginFailure(VoskClientInfo* c, const uint8_t* p, size_t n);
void ProcessLogoutSuccess(VoskClientInfo* c, const uint8_t* p, size_t n);
void ProcessReLoginSuccess(VoskClientInfo* c, const uint8_t* p, size_t n);
void ProcessForceLogout(VoskClientInfo* c, const uint8_t* p, size_t n);
void ProcessReVerify(VoskClientInfo* c, const uint8_t* p, size_t n);
void ProcessReLoginFailure(VoskClientInfo* c, const uint8_t* p, size_t n);
int SendRecoverLogin(VoskClientInfo* c, VoskUserInfo* u);
void ProcessDictUpd(VoskClientInfo* c, const uint8_t* p, size_t n, int more);
int ProcessPrimary(VoskClientInfo* c, const uint8_t* p, size_t n);
void ProcessFilterUpd(VoskClientInfo* c, const uint8_t* p, size_t n);
void ProcessDumpUsage(VoskClientInfo* c);
void ProcessUsageSize(VoskClientInfo* c);
int VOSK_LogFlushEx(VoskClientInfo* c, int force);

// Installs decoded profiles and the bitmap for a user (lock held); the code
// of a failure (37, 38, 39) or 0.
int installProfiles(VoskUserInfo* u, const uint8_t* block, size_t n);

// Usage records of the client (for the usage-logging part); drops them and
// counts the loss.
void countUsageLoss(uint64_t records, uint64_t bytes, int reason);

// The usage record of an event (recorded type, time in seconds).
std::vector<uint8_t> buildUsageRecord(unsigned recorded, uint32_t time, const VoskUserInfo* user,
                                      const VOSK_USAGE_DATA* data, const VOSK_GRANT_RECORD& grant);
// Creates a directory and its missing parents with `mode`; directories that
// exist are left as they are.
int VOSK_mkdirs(const std::string& path, unsigned mode);

// Process-wide usage settings.
struct VoskUsageInfo {
  int initAllowed = 1;
  int sizeLimit = 600;  // KiB
  std::string directory = "/usr/agent";
  std::string fileName = "vosk.usage";
};
VoskUsageInfo& usageInfo();

// Resets every process-wide record (tests only): no client may be in use.
void resetForTests();
// Links a client built by hand (tests and fuzz targets) as a multi-connection
// client and gives it an id; adds a user to it under a fresh handle.
uint32_t linkClientForTests(VoskClientInfo* client);
uint32_t addUserForTests(VoskClientInfo* client, VoskUserInfo* user);

}  // namespace vosk
