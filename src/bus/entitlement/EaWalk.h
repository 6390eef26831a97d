// The walk over a cache's entitlements in the traversal's order, for callers
// inside the agent that know their step at compile time (the decision): the
// step is inlined and sees the record, the permission list and the
// entitlement itself, so no view is filled for entitlements it passes over.
#pragma once

#include <stdint.h>
#include <string.h>

#include "bus/entitlement/Ea.h"
#include "bus/entitlement/EaProps.h"
#include "foundation/Plat/WordBytes.h"

namespace ea_detail {

// Whether the entitlement pattern `s` (not a group) matches the parsed filter
// `t`; the first `head` characters of a subject pattern are known to equal
// the filter text's.
[[gnu::always_inline]] inline int matchSpec(const _Ea_SpecValues_struct* s,
                                            const _Ea_SpecValues_struct* t, size_t head = 0) {
  if (rarely(!s->_text || !t || !t->_text)) return 0;
  // Subject patterns first, then pages, without a jump table: page lists
  // mix single pages and ranges, and a numeric page is the range of one
  // number.
  const int type = s->_type;
  if (type == ENTL_FULL_SUBJECT)
    return Ea_PatternSubject_MatchFrom(s->_text, t->_text, head, '.', '*', '>');
  if (type == ENTL_PAGE || type == ENTL_PAGE_RANGE) {
    if (s->_page_type != t->_page_type || (t->_type != ENTL_PAGE && t->_type != ENTL_PAGE_RANGE))
      return 0;
    if (s->_page_type == ENT2_NUMERIC) {
      intptr_t high = type == ENTL_PAGE ? s->_low_value : s->_high_value;
      return s->_low_value <= t->_low_value && t->_low_value <= high;
    }
    auto lo = reinterpret_cast<const char*>(s->_low_value);
    auto v = reinterpret_cast<const char*>(t->_low_value);
    if (type == ENTL_PAGE) return lo && v && strcmp(lo, v) == 0;
    auto hi = reinterpret_cast<const char*>(s->_high_value);
    return lo && hi && v && strcmp(lo, v) <= 0 && strcmp(v, hi) <= 0;
  }
  return type == ENTL_PAGE_WILDCARD ? 1 : 0;
}

// Whether the entitlement matches the filter; group patterns ask the
// group database. Once a walk has found a pattern's head at the start of the
// filter text (`head` characters, not 0), a pattern of one of the usual
// shapes is decided by the characters that follow (Ea_PatternTail), as the
// full match would decide it.
[[gnu::always_inline]] inline bool matchEntitlement(const _Ea_Entitlement_struct* e,
                                                    const _Ea_SpecValues_struct* filter,
                                                    size_t head = 0) {
  if (head != 0 && e->tail != kTailOther) {
    const char* rest = filter->_text + head;  // rest[0] exists: the head is not empty
    const bool nextToken = rest[0] == '.' && rest[1] != 0 && rest[1] != '.';
    switch (e->tail) {
      case kTailEnd:
        return rest[0] == 0 || rest[0] == '.';
      case kTailToken:
        return rest[0] == 0 || nextToken;
      default:
        return nextToken;
    }
  }
  return rarely(e->spec._type == ENTL_GROUP) ? _Ea_Entitlement_Match(e, filter) != 0
                                             : matchSpec(&e->spec, filter, head) != 0;
}

// The first eight characters of a text, as they lie in memory, with zero
// bytes past its end: what a pattern head is compared with. `length` is the
// text's length; below 8 the text is read up to its NUL.
[[gnu::always_inline]] inline uint64_t textHead(const char* text, int length) {
  uint64_t head = 0;
  if (length >= 8) {
    memcpy(&head, text, sizeof head);
  } else {
    unsigned char bytes[8] = {};
    for (int i = 0; i < 8 && text[i]; ++i) bytes[i] = static_cast<unsigned char>(text[i]);
    memcpy(&head, bytes, sizeof head);
  }
  return head;
}

// What a filter lets a walk test against the lists' summaries before it
// reads an entitlement: a numeric page (or a numeric range, matched by its
// low end) against the page bounds, any other text by the characters it
// begins with against the patterns' literal heads.
struct Prefilter {
  enum Kind { kNone, kPage, kHead } kind = kNone;
  intptr_t page = 0;
  uint64_t head = 0;

  // `known` is a text whose first characters the caller has already read
  // into `knownHead` (textHead): a filter over that text takes them as its head.
  [[gnu::always_inline]] explicit Prefilter(const _Ea_SpecValues_struct* f,
                                            const char* known = nullptr, uint64_t knownHead = 0) {
    if (!f || !f->_text) return;
    if ((f->_type == ENTL_PAGE || f->_type == ENTL_PAGE_RANGE) && f->_page_type == ENT2_NUMERIC) {
      kind = kPage;
      page = f->_low_value;
      return;
    }
    kind = kHead;
    head = f->_text == known ? knownHead : textHead(f->_text, f->_text_length);
  }
};

// The characters of a pattern head: its mask holds 0xff for each.
[[gnu::always_inline]] inline size_t headLength(const Ea_PatternHead& h) {
  return qmx::support::lowBitsSet(h.mask);
}

// The last index at or below `ei` whose entry may pass `mayPass(i)`, or -1.
// Four entries are tested a step, without a branch between them: most
// entries of a long list fail.
template <class MayPass>
[[gnu::always_inline]] inline int lastCandidate(int ei, MayPass&& mayPass) {
  if (ei >= 0 && mayPass(ei)) return ei;  // the newest on its own: it often decides
  for (; ei >= 3; ei -= 4)
    if (static_cast<int>(mayPass(ei)) | static_cast<int>(mayPass(ei - 1)) |
        static_cast<int>(mayPass(ei - 2)) | static_cast<int>(mayPass(ei - 3)))
      break;
  for (; ei >= 0; --ei)
    if (mayPass(ei)) return ei;
  return -1;
}

// Calls visit(entitlement, head) for the entitlements of one list that may
// pass the prefilter, newest first, where `head` characters of the pattern
// are known to equal the filter text's; a nonzero answer stops and is
// returned.
template <class Visit>
[[gnu::always_inline]] inline int forCandidates(const _Ea_RecordPerm_struct* perm,
                                                const Prefilter& pf, Visit&& visit) {
  // The summary is read again after each visit: a callback may change the list.
  switch (pf.kind) {
    case Prefilter::kPage: {
      const uint64_t page = static_cast<uint64_t>(pf.page);
      for (int ei = perm->entitlements.count - 1; ei >= 0; --ei) {
        const Ea_PageBounds* b = perm->bounds;
        ei = lastCandidate(ei, [b, page](int i) __attribute__((always_inline)) {
          return page - static_cast<uint64_t>(b[i].low) <= b[i].span;
        });
        if (ei < 0) break;
        int rc = visit(static_cast<const _Ea_Entitlement_struct*>(perm->entitlements.items[ei]), 0);
        if (rc != 0) return rc;
      }
      return 0;
    }
    case Prefilter::kHead: {
      const uint64_t head = pf.head;
      for (int ei = perm->entitlements.count - 1; ei >= 0; --ei) {
        const Ea_PatternHead* h = perm->heads;
        ei = lastCandidate(ei, [h, head](int i) __attribute__((always_inline)) {
          return (head & h[i].mask) == h[i].bytes;
        });
        if (ei < 0) break;
        int rc = visit(static_cast<const _Ea_Entitlement_struct*>(perm->entitlements.items[ei]),
                       headLength(h[ei]));
        if (rc != 0) return rc;
      }
      return 0;
    }
    default:
      for (int ei = perm->entitlements.count - 1; ei >= 0; --ei) {
        int rc = visit(static_cast<const _Ea_Entitlement_struct*>(perm->entitlements.items[ei]), 0);
        if (rc != 0) return rc;
      }
      return 0;
  }
}

// The lists a walk reads: those of one method and one service. The kind of
// the method and whether the service is "NOX" are compared with what each
// list keeps of its own; only other texts are read.
struct ListKey {
  const char* method;
  const char* service;
  int methodKind;
  bool nox;

  [[gnu::always_inline]] bool matches(const _Ea_RecordPerm_struct* perm) const {
    if (nox ? !perm->serviceIsNox : !sameText(perm->service, service)) return false;
    return methodKind != kOtherMethod
               ? perm->methodKind == methodKind
               : perm->methodKind == kOtherMethod && sameText(perm->method, method);
  }
};

// Calls step(record, list, entitlement) for every entitlement of the cache's
// chain that lies in a list of `key` and matches `filter` (`pf` made from
// it), in the
// traversal's order: records along the chain, newest entitlement first. A
// nonzero answer stops the walk and is returned; 0 at the end.
template <class Step>
inline int walkEntitlements(const _Ea_Cache_struct* c, const ListKey& key,
                            const _Ea_SpecValues_struct* filter, const Prefilter& pf, Step&& step) {
  static_assert(kRevoke < sizeof(_Ea_Record_struct::noxLists) / sizeof(void*),
                "a slot for each method kind");
  // A record holds at most one list of each method and service, so for the
  // usual methods of "NOX" that list is the one the record keeps aside.
  const bool noxList = key.nox && key.methodKind != kOtherMethod;
  int guard = 0;
  for (const _Ea_Record_struct* r = c->records; r && guard < 1000; r = r->next, ++guard) {
    const Ea_PtrList* lists = r->permissions;
    for (int pi = 0;; ++pi) {
      const _Ea_RecordPerm_struct* perm;
      if (noxList) {
        if (pi > 0 || !(perm = r->noxLists[key.methodKind])) break;
      } else {
        if (!lists || pi >= lists->count) break;
        perm = static_cast<const _Ea_RecordPerm_struct*>(lists->items[pi]);
        if (!key.matches(perm)) continue;
      }
      auto visit = [&](const _Ea_Entitlement_struct* e, size_t head)
          __attribute__((always_inline)) {
        return matchEntitlement(e, filter, head) ? step(r, perm, e) : 0;
      };
      int rc = forCandidates(perm, pf, visit);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

}  // namespace ea_detail

// Parses a traversal's subject filter like _Ea_SpecValues_Parse, into `s` and
// the caller's two buffers of `cap` bytes instead of new allocations; texts
// that need no rewriting are read where they stand. `textLength` is the
// text's length, or -1 to measure it. -1 when the text does not fit.
int _Ea_SpecValues_ParseFilter(const char* service, const char* text, int textLength,
                               _Ea_SpecValues_struct* s, char* textBuf, char* workBuf, size_t cap);

// A copy of the view of an entitlement, as a traversal with the internal flag
// `internal` would hand it to its callback (Ea_Entl_Copy).
int _Ea_Entl_CopyOf(const _Ea_Record_struct* record, const _Ea_RecordPerm_struct* list,
                    const _Ea_Entitlement_struct* entitlement, int internal, _Ea_Entl_struct** out);
