// The listener tree: listen patterns by token, with "*" (any one token) and a
// final ">" (one or more tokens).
#include <stdlib.h>
#include <string.h>

#include "bus/client/qzprivate.h"

struct qz_SubListNode {
  qz_Assoc* children;
  qz_SubListNode* star;
  qz_Assoc* terminals;
  qz_Assoc* greater;
  qz_Assoc* starTerminals;
  qz_SubListNode* parent;
  const char* key;
};

namespace {

const char kStar[] = "*";
const char kGreater[] = ">";

bool is(const char* t, const char* w) { return strcmp(t, w) == 0; }

qz_SubListNode* newNode() {
  qz_SubListNode* n = static_cast<qz_SubListNode*>(calloc(1, sizeof *n));
  if (n == nullptr) return nullptr;
  n->children = _qz_assocCreate(10);
  n->terminals = _qz_assocCreate(10);
  if (n->children == nullptr || n->terminals == nullptr) {
    _qz_assocDestroy(n->children);
    _qz_assocDestroy(n->terminals);
    free(n);
    return nullptr;
  }
  return n;
}

void destroyChild(void*, const char*, void* value) {
  _qz_subListDestroy(static_cast<qz_SubListNode*>(value));
}

struct MatchCtx {
  qz_SubListMatchProc cb;
  void* closure;
  const char** tokens;
  const uint32_t* hashes;  // each token's table hash, taken once per match
  const bool* plain;       // each token neither "*" nor ">"
  int count;
};

void callItem(void* c, const char*, void* value) {
  MatchCtx* m = static_cast<MatchCtx*>(c);
  m->cb(m->closure, value);
}

void matchNode(const qz_SubListNode* node, int level, MatchCtx* m) {
  if (node == nullptr) return;
  const int at = level - 1;
  const char* token = m->tokens[at];
  _qz_assocApply(node->greater, callItem, m);
  if (level == m->count) {
    if (m->plain[at]) _qz_assocMatchHashed(node->terminals, token, m->hashes[at], callItem, m);
    _qz_assocApply(node->starTerminals, callItem, m);
    return;
  }
  if (!m->plain[at] && is(token, kGreater)) {
    _qz_assocApply(node->starTerminals, callItem, m);
    return;
  }
  if (m->plain[at])
    matchNode(
        static_cast<qz_SubListNode*>(_qz_assocGetHashed(node->children, token, m->hashes[at])),
        level + 1, m);
  matchNode(node->star, level + 1, m);
}

struct FindCtx {
  qz_SubListFindProc cb;
  void* closure;
  const char** tokens;
  int count;
};

void* findItem(void* c, const char*, void* value) {
  FindCtx* f = static_cast<FindCtx*>(c);
  return f->cb(f->closure, value);
}

void* visitAll(const qz_SubListNode* node, FindCtx* f);

void* visitChild(void* c, const char*, void* value) {
  return visitAll(static_cast<qz_SubListNode*>(value), static_cast<FindCtx*>(c));
}

void* visitAll(const qz_SubListNode* node, FindCtx* f) {
  if (node == nullptr) return nullptr;
  void* r;
  if ((r = _qz_assocFind(node->greater, findItem, f))) return r;
  if ((r = _qz_assocFind(node->starTerminals, findItem, f))) return r;
  if ((r = _qz_assocFind(node->terminals, findItem, f))) return r;
  if ((r = visitAll(node->star, f))) return r;
  return _qz_assocFind(node->children, visitChild, f);
}

struct WcCtx {
  FindCtx* f;
  int level;
};
void* findWC(const qz_SubListNode* node, int level, FindCtx* f);

void* wcChild(void* c, const char*, void* value) {
  WcCtx* w = static_cast<WcCtx*>(c);
  return findWC(static_cast<qz_SubListNode*>(value), w->level, w->f);
}

// Items whose patterns overlap the wildcard subject from `level` on.
void* findWC(const qz_SubListNode* node, int level, FindCtx* f) {
  if (node == nullptr) return nullptr;
  if (level > f->count) return visitAll(node, f);  // past a final ">": everything below
  void* r;
  if ((r = _qz_assocFind(node->greater, findItem, f))) return r;
  const char* token = f->tokens[level - 1];
  bool last = level == f->count;
  if (is(token, kGreater)) {
    if ((r = _qz_assocFind(node->starTerminals, findItem, f))) return r;
    if ((r = _qz_assocFind(node->terminals, findItem, f))) return r;
    // The ">" also stands for every deeper level.
    int next = last ? level + 1 : level + 1;
    if ((r = last ? visitAll(node->star, f) : findWC(node->star, next, f))) return r;
    WcCtx w = {f, next};
    if (last) return _qz_assocFind(node->children, visitChild, f);
    return _qz_assocFind(node->children, wcChild, &w);
  }
  if (is(token, kStar)) {
    if (last) {
      if ((r = _qz_assocFind(node->starTerminals, findItem, f))) return r;
      return _qz_assocFind(node->terminals, findItem, f);
    }
    if ((r = findWC(node->star, level + 1, f))) return r;
    WcCtx w = {f, level + 1};
    return _qz_assocFind(node->children, wcChild, &w);
  }
  if (last) {
    if ((r = _qz_assocFindKey(node->terminals, token, findItem, f))) return r;
    return _qz_assocFind(node->starTerminals, findItem, f);
  }
  if ((r = findWC(static_cast<qz_SubListNode*>(_qz_assocGet(node->children, token)), level + 1, f)))
    return r;
  return findWC(node->star, level + 1, f);
}

bool nodeEmpty(const qz_SubListNode* n) {
  return _qz_assocNumItems(n->greater) == 0 && _qz_assocNumItems(n->starTerminals) == 0 &&
         _qz_assocNumItems(n->terminals) == 0 && _qz_assocNumItems(n->children) == 0 &&
         n->star == nullptr;
}

}  // namespace

qz_SubListNode* _qz_subListCreate(void) { return newNode(); }

void _qz_subListDestroy(qz_SubListNode* node) {
  if (node == nullptr) return;
  _qz_subListDestroy(node->star);
  _qz_assocApply(node->children, destroyChild, nullptr);
  _qz_assocDestroy(node->children);
  _qz_assocDestroy(node->terminals);
  _qz_assocDestroy(node->greater);
  _qz_assocDestroy(node->starTerminals);
  free(node);
}

int _qz_subListInsert(qz_SubListNode* root, qz_SubListItem* handle, const unsigned char* pattern,
                      void* item) {
  if (root == nullptr || pattern == nullptr || item == nullptr) return 0;
  const char* tokens[QZ_SUBJ_MAX_TOKENS];
  int count = _qz_subjTokens(pattern, tokens);
  if (count < 1) return 0;
  qz_SubListNode* node = root;
  for (int i = 0; i < count - 1; i++) {
    const char* t = tokens[i];
    qz_SubListNode* child =
        is(t, kStar) ? node->star : static_cast<qz_SubListNode*>(_qz_assocGet(node->children, t));
    if (child == nullptr) {
      child = newNode();
      if (child == nullptr) return 0;
      child->parent = node;
      if (is(t, kStar)) {
        child->key = kStar;
        node->star = child;
      } else {
        child->key = _qz_assocInsert(node->children, t, child);
        if (child->key == nullptr) {
          _qz_subListDestroy(child);
          return 0;
        }
      }
    }
    node = child;
  }
  const char* t = tokens[count - 1];
  qz_Assoc** table = is(t, kGreater) ? &node->greater
                     : is(t, kStar)  ? &node->starTerminals
                                     : &node->terminals;
  if (*table == nullptr && (*table = _qz_assocCreate(4)) == nullptr) return 0;
  const char* key = _qz_assocInsert(*table, t, item);
  if (key == nullptr) return 0;
  if (handle) {
    handle->node = node;
    handle->key = key;
  }
  return 1;
}

void _qz_subListDeleteItem(qz_SubListItem* handle, void* item) {
  if (handle == nullptr || handle->node == nullptr || handle->key == nullptr) return;
  qz_SubListNode* node = handle->node;
  const char* key = handle->key;
  qz_Assoc* table = is(key, kGreater) ? node->greater
                    : is(key, kStar)  ? node->starTerminals
                                      : node->terminals;
  int before = _qz_assocNumItems(table);
  _qz_assocDelete(table, key, item);
  if (_qz_assocNumItems(table) == before) return;  // not there
  handle->node = nullptr;
  handle->key = nullptr;
  while (node->parent != nullptr && nodeEmpty(node)) {
    qz_SubListNode* parent = node->parent;
    if (parent->star == node)
      parent->star = nullptr;
    else
      _qz_assocDelete(parent->children, node->key, node);
    _qz_subListDestroy(node);
    node = parent;
  }
}

void _qz_subListMatch(qz_SubListNode* root, const unsigned char* subject, qz_SubListMatchProc cb,
                      void* closure) {
  if (root == nullptr || subject == nullptr || cb == nullptr) return;
  const char* tokens[QZ_SUBJ_MAX_TOKENS];
  int count = _qz_subjTokens(subject, tokens);
  if (count < 1) return;
  uint32_t hashes[QZ_SUBJ_MAX_TOKENS];
  bool plain[QZ_SUBJ_MAX_TOKENS];
  for (int i = 0; i < count; i++) {
    plain[i] = !is(tokens[i], kStar) && !is(tokens[i], kGreater);
    hashes[i] = plain[i] ? _qz_assocHash(tokens[i]) : 0;
  }
  MatchCtx m = {cb, closure, tokens, hashes, plain, count};
  matchNode(root, 1, &m);
}

void* _qz_subListFind(qz_SubListNode* root, const unsigned char* pattern, qz_SubListFindProc cb,
                      void* closure, void*) {
  if (root == nullptr || cb == nullptr) return nullptr;
  FindCtx f = {cb, closure, nullptr, 0};
  if (pattern == nullptr) return visitAll(root, &f);
  const char* tokens[QZ_SUBJ_MAX_TOKENS];
  int count = _qz_subjTokens(pattern, tokens);
  if (count < 1) return nullptr;
  qz_SubListNode* node = root;
  for (int i = 0; i < count - 1 && node != nullptr; i++)
    node = is(tokens[i], kStar)
               ? node->star
               : static_cast<qz_SubListNode*>(_qz_assocGet(node->children, tokens[i]));
  if (node == nullptr) return nullptr;
  const char* t = tokens[count - 1];
  if (is(t, kGreater)) return _qz_assocFind(node->greater, findItem, &f);
  if (is(t, kStar)) return _qz_assocFind(node->starTerminals, findItem, &f);
  return _qz_assocFindKey(node->terminals, t, findItem, &f);
}

void* _qz_subListFindWC(qz_SubListNode* root, const unsigned char* subject, qz_SubListFindProc cb,
                        void* closure, void*) {
  if (root == nullptr || cb == nullptr) return nullptr;
  FindCtx f = {cb, closure, nullptr, 0};
  if (subject == nullptr) return visitAll(root, &f);
  const char* tokens[QZ_SUBJ_MAX_TOKENS];
  int count = _qz_subjTokens(subject, tokens);
  if (count < 1) return nullptr;
  f.tokens = tokens;
  f.count = count;
  return findWC(root, 1, &f);
}

namespace {
// Keys from the root's child down to `node`, deepest last.
int pathOf(const qz_SubListNode* node, const char** keys) {
  int n = 0;
  for (const qz_SubListNode* p = node; p != nullptr && p->parent != nullptr; p = p->parent) {
    if (n >= QZ_SUBJ_MAX_TOKENS) return -1;
    keys[n++] = p->key;
  }
  for (int i = 0; i < n / 2; i++) {
    const char* t = keys[i];
    keys[i] = keys[n - 1 - i];
    keys[n - 1 - i] = t;
  }
  return n;
}
}  // namespace

int _qz_subListSubject(const qz_SubListItem* handle, unsigned char* buffer, int capacity) {
  if (handle == nullptr || handle->node == nullptr || _qz_subjCreate(buffer, capacity) < 0)
    return -1;
  const char* keys[QZ_SUBJ_MAX_TOKENS + 1];
  int n = pathOf(handle->node, keys);
  if (n < 0) return -1;
  keys[n++] = handle->key;
  int total = 3;
  for (int i = 0; i < n; i++) {
    total = _qz_subjAddToken(buffer, capacity, keys[i]);
    if (total < 0) return -1;
  }
  return total;
}

int _qz_subListSubjectString(const qz_SubListItem* handle, char* text, int capacity,
                             char separator) {
  if (handle == nullptr || handle->node == nullptr || text == nullptr || capacity < 1) return -1;
  const char* keys[QZ_SUBJ_MAX_TOKENS + 1];
  int n = pathOf(handle->node, keys);
  if (n < 0) return -1;
  keys[n++] = handle->key;
  int out = 0;
  for (int i = 0; i < n; i++) {
    int len = static_cast<int>(strlen(keys[i]));
    if (out + len + 2 > capacity) return -1;
    if (i > 0) text[out++] = separator;
    memcpy(text + out, keys[i], static_cast<size_t>(len));
    out += len;
  }
  text[out] = 0;
  return out;
}
