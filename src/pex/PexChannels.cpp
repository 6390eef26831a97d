#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ipc/wipc.h"
#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"

HASH_TABLE pex_channel_hash;
PEX_CHANNEL_RECORD* pex_channel_first = nullptr;
PEX_CHANNEL_RECORD* pex_channel_last = nullptr;
int32_t pex_chan_no_rsrvd[3] = {-1, -1, -1};
char pex_Error_Text[PEX_TEXT_SIZE];
int pex_LogFunctionError = 0;
int pex_LogEventFail = 0;
int pex_upchans = 0;
int snk_upchans = 0;
int pex_indispatch = 0;
int pex_MessageTracingFlags = 0;
int pex_MessageTracingFilesize = 0;

enum { kServiceTableSize = 256, kLastFastNumber = 32755 };

static int chan__cmp(void* element, void* key);
static unsigned int chan__key(void* element);
static int svc__cmp(void* element, void* key);
static bool chan__reserved(int n);
static void chan__free_services(PEX_CHANNEL_RECORD* ch);

static int chan__cmp(void* element, void* key) {
  return static_cast<PEX_CHANNEL_RECORD*>(element)->channel == *static_cast<int*>(key);
}
static unsigned int chan__key(void* element) {
  return integer_key_HashTable(&static_cast<PEX_CHANNEL_RECORD*>(element)->channel);
}
static int svc__cmp(void* element, void* key) {
  return strcmp(static_cast<PEX_SERVICE_RECORD*>(element)->name, static_cast<const char*>(key)) ==
         0;
}

static bool chan__reserved(int n) {
  return n == pex_chan_no_rsrvd[0] || n == pex_chan_no_rsrvd[1] || n == pex_chan_no_rsrvd[2];
}

const char* pex_code_word(int code) {
  switch (code) {
    case 0:
      return "Success";
    case -1:
      return "Failure";
    case -2:
      return "Bad Argument";
    case -3:
      return "No Resources";
    case -4:
      return "System Error";
    default:
      return "Unknown";
  }
}

int pex_channel_table_init() {
  ++pex_channel_generation;  // no record found before stays valid
  if (pex_channel_hash.buckets != nullptr) cleanup_HashTable(&pex_channel_hash);
  pex_channel_first = pex_channel_last = nullptr;
  pex_chan_no_rsrvd[0] = pex_chan_no_rsrvd[1] = pex_chan_no_rsrvd[2] = -1;
  T2_pex_appl.highest_channel = 0xFFFF;
  T2_pex_appl.last_read_chan = -1;
  return init_HashTable(&pex_channel_hash, 4, offsetof(PEX_CHANNEL_RECORD, hash_link), chan__cmp,
                        integer_key_HashTable, malloc_HashTable, free_HashTable, 0)
             ? 0
             : -1;
}

// The record found last and the release count it was found at: every
// message asks for its channel several times, and a record stays valid while
// no record has been released or renumbered.
static PEX_CHANNEL_RECORD* chan__last = nullptr;
static uint64_t chan__last_generation = 0;

PEX_CHANNEL_RECORD* pex_GetChannelPtr(int channel) {
  if (channel < 0 || channel > PEX_MAX_CHANNELS || pex_channel_hash.capacity == 0) return nullptr;
  if (chan__last != nullptr && chan__last_generation == pex_channel_generation &&
      chan__last->channel == channel)
    return chan__last;
  auto* ch = static_cast<PEX_CHANNEL_RECORD*>(find_HashTable(&pex_channel_hash, &channel, nullptr));
  if (ch != nullptr) {
    chan__last = ch;
    chan__last_generation = pex_channel_generation;
  }
  return ch;
}

int pex_next_channel_number() {
  if (pex_channel_first == nullptr) {
    int n = 0;
    while (chan__reserved(n)) ++n;
    return n;
  }
  if (pex_channel_last->channel <= kLastFastNumber) {
    int n = pex_channel_last->channel + 1;
    while (chan__reserved(n)) ++n;
    return n;
  }
  int candidate = 0;
  PEX_CHANNEL_RECORD* c = pex_channel_first;
  while (c != nullptr) {
    if (c->channel <= candidate) {
      candidate = c->channel + 1;
      c = c->next;
    } else if (chan__reserved(candidate)) {
      ++candidate;
    } else {
      return candidate;
    }
  }
  return candidate;
}

PEX_CHANNEL_RECORD* pex_channel_create(int channel, int kind) {
  PEX_CHANNEL_RECORD* ch = static_cast<PEX_CHANNEL_RECORD*>(calloc(1, sizeof(PEX_CHANNEL_RECORD)));
  if (ch == nullptr) return nullptr;
  ch->channel = channel;
  ch->kind = kind;
  ch->new_message = 1;
  ch->buffer_size = PEX_DEFAULT_BUFFER_SIZE;
  ch->msg_build_capacity = PEX_STAGING_CAPACITY;
  ch->delimiter[0] = '-';
  ch->source_channel = kind == PEX_KIND_SERVER ? -1 : 0;
  if (pex_msg_alloc(&ch->parsed_msg, 0, 0, PEX_TAG_LIST_CAPACITY) != 0 ||
      !init_HashTable(&ch->services, kServiceTableSize, offsetof(PEX_SERVICE_RECORD, hash_link),
                      svc__cmp, string_key_HashTable, malloc_HashTable, free_HashTable, 0)) {
    pex_msg_free(&ch->parsed_msg);
    free(ch);
    return nullptr;
  }
  // Ordered insertion into the channel list.
  PEX_CHANNEL_RECORD* after = pex_channel_last;
  while (after != nullptr && after->channel > channel) after = after->prev;
  ch->prev = after;
  ch->next = after != nullptr ? after->next : pex_channel_first;
  if (ch->next != nullptr)
    ch->next->prev = ch;
  else
    pex_channel_last = ch;
  if (after != nullptr)
    after->next = ch;
  else
    pex_channel_first = ch;
  fast_add_HashTable(&pex_channel_hash, integer_key_HashTable(&ch->channel), ch);
  if (pex_channel_hash.size > 3 * pex_channel_hash.capacity)
    expand_HashTable(&pex_channel_hash, 2 * pex_channel_hash.capacity, chan__key);
  if (channel > static_cast<int16_t>(T2_pex_appl.highest_channel))
    T2_pex_appl.highest_channel = static_cast<uint16_t>(channel);
  return ch;
}

static void chan__free_services(PEX_CHANNEL_RECORD* ch) {
  PEX_SERVICE_RECORD* s = ch->service_first;
  while (s != nullptr) {
    PEX_SERVICE_RECORD* n = s->next;
    cleanup_HashTable(&s->groups);
    cleanup_HashTable(&s->items);
    free(s);
    s = n;
  }
  ch->service_first = ch->service_last = ch->last_service = nullptr;
  cleanup_HashTable(&ch->services);
}

uint64_t pex_channel_generation = 0;

void pex_channel_destroy(PEX_CHANNEL_RECORD* ch) {
  if (ch == nullptr) return;
  ++pex_channel_generation;
  if (ch->prev != nullptr)
    ch->prev->next = ch->next;
  else
    pex_channel_first = ch->next;
  if (ch->next != nullptr)
    ch->next->prev = ch->prev;
  else
    pex_channel_last = ch->prev;
  remove_HashTable(&pex_channel_hash, &ch->channel);
  if (pex_channel_hash.size == 0) reinit_HashTable(&pex_channel_hash);
  pex_chan_no_rsrvd[0] = pex_chan_no_rsrvd[1];
  pex_chan_no_rsrvd[1] = pex_chan_no_rsrvd[2];
  pex_chan_no_rsrvd[2] = ch->channel;
  chan__free_services(ch);
  cleanup_HashTable(&ch->assoc_table);
  pex_msg_free(&ch->parsed_msg);
  free(ch->user_name);
  free(ch->host_name);
  free(ch->url);
  free(ch->peer_app_key);
  free(ch->peer_position);
  free(ch->errlog_path);
  free(ch);
}

PEX_CHANNEL_RECORD* pex_channel_after(PEX_CHANNEL_RECORD* ch, int channel, uint64_t generation) {
  if (generation == pex_channel_generation) return ch->next;
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
    if (c->channel > channel) return c;
  return nullptr;
}

PEX_SERVICE_RECORD* pex_find_service(PEX_CHANNEL_RECORD* ch, const char* name) {
  if (ch == nullptr || name == nullptr || ch->services.capacity == 0) return nullptr;
  return static_cast<PEX_SERVICE_RECORD*>(
      find_HashTable(&ch->services, const_cast<char*>(name), nullptr));
}

PEX_SERVICE_RECORD* pex_find_service_by_id(PEX_CHANNEL_RECORD* ch, int service_id) {
  if (ch == nullptr) return nullptr;
  for (PEX_SERVICE_RECORD* s = ch->service_first; s != nullptr; s = s->next)
    if (s->service_id == service_id) return s;
  return nullptr;
}

PEX_SERVICE_RECORD* pex_get_or_create_service(PEX_CHANNEL_RECORD* ch, const char* name) {
  if (ch == nullptr || name == nullptr) return nullptr;
  size_t n = strlen(name);
  if (n < 1 || n > PEX_SERVICE_NAME_MAX) return nullptr;
  PEX_SERVICE_RECORD* s = ch->last_service;
  if (s != nullptr && strcmp(s->name, name) == 0) return s;
  s = pex_find_service(ch, name);
  if (s != nullptr) {
    ch->last_service = s;
    return s;
  }
  s = static_cast<PEX_SERVICE_RECORD*>(calloc(1, sizeof(PEX_SERVICE_RECORD)));
  if (s == nullptr) return nullptr;
  memcpy(s->name, name, n + 1);
  s->open_limit = -1;
  s->open_window = -1;
  s->service_id = -1;
  s->item_table_size = kServiceTableSize;
  s->prev = ch->service_last;
  if (ch->service_last != nullptr)
    ch->service_last->next = s;
  else
    ch->service_first = s;
  ch->service_last = s;
  add_HashTable(&ch->services, s->name, s);
  ch->last_service = s;
  return s;
}

int pex_interr(const char* source, const char* function, int line, int code, int channel,
               const char* format, ...) {
  char body[PEX_TEXT_SIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(body, sizeof body, format, ap);
  va_end(ap);
  time_t now = time(nullptr);
  char when[32];
  if (ctime_r(&now, when) == nullptr) when[0] = '\0';
  int32_t last = 0;
  const char* core = "";
  Cpex_error(-1, &last, &core);
  char text[PEX_TEXT_SIZE];
  // A text longer than the field is cut, as every error text is.
  if (snprintf(text, sizeof text, "\n\n%s\n%sfile = %s, line = %d, Channel = %d\n%s: %s: %s", when,
               core, source, line, channel, function, pex_code_word(code), body) < 0)
    text[0] = '\0';
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch != nullptr) {
    memcpy(ch->error_text, text, sizeof text);
    if (ch->function_logging == 1 || pex_LogFunctionError) {
      if (ch->errlog_path != nullptr && ch->errlog_path[0] != '\0' &&
          strcmp(ch->errlog_path, T2_pex_appl.errlog_path) != 0) {
        size_t n = strnlen(ch->errlog_path, CPEX_PATH_MAX);
        memcpy(T2_pex_appl.errlog_path, ch->errlog_path, n);
        T2_pex_appl.errlog_path[n] = '\0';
        T2_pex_appl.errlog_limit = ch->errlog_size;
      }
      Cwrite_errlog(text);
    }
  } else {
    memcpy(pex_Error_Text, text, sizeof text);
    if (pex_LogFunctionError) Cwrite_errlog(text);
  }
  return code;
}

void pex_CheckBufferWaterLevel(PEX_CHANNEL_RECORD** ref, int used) {
  PEX_CHANNEL_RECORD* ch = *ref;
  if (ch == nullptr || used < 0) return;
  ch->water_level = used == 0 || ch->out_buffers <= 0
                        ? 0
                        : static_cast<int32_t>(static_cast<float>(used) /
                                               static_cast<float>(ch->out_buffers) * 100.0f);
  if (ch->high_water_mark != 0 && ch->water_level >= ch->high_water_mark) {
    if (!(ch->water_flags & 0x10) && (ch->water_flags & 0x03)) {
      ch->water_flags &= ~0x03u;
      ch->water_flags |= 0x10 | 0x04;
      if (pex_water_mark_event != nullptr) pex_water_mark_event(ref, 26);
    }
    return;
  }
  if (ch->low_water_mark != 0) {
    if (ch->water_level > ch->low_water_mark) {
      ch->water_flags |= 0x02;
    } else if (!(ch->water_flags & 0x20) && (ch->water_flags & 0x06)) {
      ch->water_flags &= ~0x06u;
      ch->water_flags |= 0x20 | 0x01;
      if (pex_water_mark_event != nullptr) pex_water_mark_event(ref, 27);
    }
  }
}
