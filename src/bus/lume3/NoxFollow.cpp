// One stream per subject: which publisher's packets reach a subject's
// subscribers when several publishers serve its service. The sink asks here
// only for a packet of a publisher the node does not follow, or for a drop
// or refusal by the one it follows; every other packet goes its way with one
// comparison.
#include <algorithm>
#include <cstring>

#include "bus/lume3/Lume3Internal.h"
#include "bus/lume3/NoxSubject.h"

namespace qmx {
namespace nox {

bool _NoxServiceTable::ListCovers(NoxMsg* list, const char* subject) {
  if (!list || !subject) return false;
  NoxField f;
  for (NoxErr e = f.First(list); e.ok(); e = f.Next())
    if (f.name && NoxSubject::WildcardMatch2(subject, f.name) == 0) return true;
  return false;
}

bool _NoxServiceTable::HasRefused(const char* subject, uint32_t publisher) const {
  if (refused.empty() || !subject) return false;
  auto it = refused.find(subject);
  return it != refused.end() &&
         std::find(it->second.begin(), it->second.end(), publisher) != it->second.end();
}

void _NoxServiceTable::ForgetRefusals(uint32_t publisher) {
  for (auto it = refused.begin(); it != refused.end();) {
    auto& ids = it->second;
    ids.erase(std::remove(ids.begin(), ids.end(), publisher), ids.end());
    it = ids.empty() ? refused.erase(it) : std::next(it);
  }
}

bool _NoxServiceTable::ServedByOther(const DQAInfo* d, uint32_t id, const char* subject,
                                     const NoxService* sv, bool askedOnly) const {
  if (!d || !subject) return false;
  for (const DovHbData* r : d->dovs) {
    if (r->dovId == id || r->status || (askedOnly && !r->asked) || HasRefused(subject, r->dovId))
      continue;
    if (r->subjects ? ListCovers(r->subjects, subject)
                    : r->asked && sv &&
                          std::find(r->served.begin(), r->served.end(), sv) != r->served.end())
      return true;
  }
  return false;
}

bool _NoxServiceTable::Follow(NoxSubjectNode* node, uint32_t publisher, int type, int status) {
  const bool free = node->dovId == 0 || node->Has(NoxSubjectNode::kPublisherLost);
  if (Refuses(type, status)) {
    // A refusal is the subject's answer only when no other live publisher
    // serves it: until then the others' answers are waited for. Kept, the
    // refusal tells that this publisher does not serve the subject.
    const DQAInfo* d = handles[0] ? handles[0]->dqa : nullptr;
    if (!free || (node->Subject() && ServedByOther(d, publisher, node->Subject(), node->service))) {
      if (node->Subject()) NoteRefusal(node->Subject(), publisher);
      return false;
    }
    return true;
  }
  NoteServing(publisher, node->service);
  if (!free) return false;  // another publisher's stream, still there
  node->dovId = publisher;
  node->flags &= ~NoxSubjectNode::kPublisherLost;
  return true;
}

void _NoxServiceTable::NoteRefusal(const char* subject, uint32_t publisher) {
  std::vector<uint32_t>& ids = refused[subject];
  if (std::find(ids.begin(), ids.end(), publisher) == ids.end()) ids.push_back(publisher);
}

void _NoxServiceTable::NoteServing(uint32_t publisher, const NoxService* service) {
  DQAInfo* d = handles[0] ? handles[0]->dqa : nullptr;
  if (!d || !service) return;
  for (DovHbData* r : d->dovs)
    if (r->dovId == publisher) {
      if (std::find(r->served.begin(), r->served.end(), service) == r->served.end())
        r->served.push_back(service);
      return;
    }
}

bool _NoxServiceTable::Leave(NoxSubjectNode* node, int type, int status) {
  if (!Refuses(type, status)) {
    // Heard again before another was: it goes on.
    node->flags &= ~NoxSubjectNode::kPublisherLost;
    return false;
  }
  if (!node->Subject()) return false;
  const DQAInfo* d = handles[0] ? handles[0]->dqa : nullptr;
  if (!ServedByOther(d, node->dovId, node->Subject(), node->service)) return false;
  if (status == NOX_STATUS_NOT_FOUND) NoteRefusal(node->Subject(), node->dovId);
  node->flags |= NoxSubjectNode::kPublisherLost;
  return true;
}

void _NoxServiceTable::Unfollow(uint32_t publisher, const char* service) {
  if (!publisher) return;
  for (NoxService* sv : services) {
    if (service && sv->name != service) continue;
    for (NoxSubjectNode* n = sv->subjects; n; n = n->next)
      if (n->dovId == publisher) n->flags |= NoxSubjectNode::kPublisherLost;
  }
}

void NoxServiceTable::UnfollowPublisher(uint32_t publisher, const char* service) {
  if (impl_) impl_->Unfollow(publisher, service);
}

}  // namespace nox
}  // namespace qmx
