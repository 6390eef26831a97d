#include "lumesvc/LumeSvc.h"

#include <cstdio>
#include <cstring>

#include "bus/flat_api/LumeEngine.h"
#include "bus/flat_api/NoxForms.h"
#include "bus/flat_api/Vodad.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxIfTab.h"
#include "foundation/Plat/ByteOrder.h"

using namespace qmx::nox;

namespace lumesvc {

namespace {

uint16_t get16(const unsigned char* p) { return qmx::support::loadBe16(p); }
uint32_t get32(const unsigned char* p) { return qmx::support::loadBe32(p); }
void put16(std::vector<unsigned char>& b, uint32_t v) {
  b.resize(b.size() + 2);
  qmx::support::storeBe16(b.data() + b.size() - 2, static_cast<uint16_t>(v));
}
void put32(std::vector<unsigned char>& b, uint32_t v) {
  b.resize(b.size() + 4);
  qmx::support::storeBe32(b.data() + b.size() - 4, v);
}

// A channel value for a selector on this host.
void channelValue(uint32_t sel, ChannelValue* out) {
  uint32_t host = wqt_gethostaddr(nullptr);
  uint8_t addr[4];
  memcpy(addr, &host, 4);
  memset(out, 0, sizeof *out);
  cv_CreateInet(NOX_CV_KIND_INET, sel, 0, addr, out);
}

// Skips a u16-length name padded to `align`; false past the end.
bool skipName(const unsigned char* p, size_t len, size_t& pos, size_t align) {
  if (pos + 2 > len) return false;
  pos += 2 + get16(p + pos);
  while (pos % align) ++pos;
  return pos <= len;
}

bool readSubject(const unsigned char* p, size_t avail, std::string* out, int* consumed) {
  char text[LUME_SUBJECT_SIZE + 4];
  if (LUME_UnpackSubject(nullptr, text, p, static_cast<int>(avail), consumed) != 0) return false;
  *out = text;
  return true;
}

}  // namespace

bool ParseRequest(const unsigned char* p, size_t len, Request* out) {
  if (!p || len < 12 || p[0] != 1 || get16(p + 4) != LUME_MAGIC) return false;
  size_t area = get16(p + 6);
  if (8 + area + 4 > len) return false;
  size_t b = 8 + area;
  out->bodyVersion = p[b];
  out->kind = p[b + 1];
  out->code = p[b + 2];
  out->batched = p[b + 3];
  out->items.clear();
  out->refreshSubjects.clear();
  size_t pos = b + 4;
  if (out->kind == 3) {
    // The account subject, then the subjects to refresh.
    bool account = true;
    while (pos < len) {
      std::string s;
      int used = 0;
      if (!readSubject(p + pos, len - pos, &s, &used)) return false;
      pos += static_cast<size_t>(used);
      if (!account) out->refreshSubjects.push_back(s);
      account = false;
    }
    return !account;
  }
  if (out->kind != 4) return false;
  if (pos + LUME_REPLY_VALUE_SIZE + 4 > len) return false;
  unsigned char value[LUME_REPLY_VALUE_SIZE];
  memcpy(value, p + pos, sizeof value);
  // The value's own size byte must lie within its 64 bytes before its parts
  // are turned around.
  if (value[0] > LUME_REPLY_VALUE_SIZE) return false;
  ntohcv(value);
  if (cv_UnpackCvChecked(value, sizeof value, &out->reply) < 0) return false;
  pos += LUME_REPLY_VALUE_SIZE;
  int count = get16(p + pos);
  size_t words = get16(p + pos + 2);
  pos += 4 + 2 * words;
  if (pos > len) return false;
  if (!skipName(p, len, pos, 2) || !skipName(p, len, pos, 2) || !skipName(p, len, pos, 4))
    return false;
  if (pos + 4 > len) return false;
  pos += 4;
  for (int i = 0; i < count; ++i) {
    if (pos + 8 > len) return false;
    Request::Item item;
    item.token = get32(p + pos);
    item.viewIndex = get16(p + pos + 4);
    size_t s = get16(p + pos + 6);
    pos += 8;
    if (pos + s > len) return false;
    int used = 0;
    if (!readSubject(p + pos, s, &item.subject, &used)) return false;
    pos += s;
    out->items.push_back(item);
  }
  return true;
}

Service::Service(NoxSession* session, Options options)
    : session_(session), options_(std::move(options)) {}

Service::~Service() {
  if (tick_) session_->RemoveTimer(tick_);
  delete channels_;
}

bool Service::loadDictionary() {
  if (options_.fieldsFile.empty() || options_.recordsFile.empty()) {
    fprintf(stderr, "lumesvc: --fields and --records are needed\n");
    return false;
  }
  NoxDataDict dict;
  if (dict.ReadDataDictionary(options_.fieldsFile.c_str()) != NoxMsg_OK) {
    fprintf(stderr, "lumesvc: cannot read the field dictionary %s\n", options_.fieldsFile.c_str());
    return false;
  }
  NoxMsg fids;
  if (dict.PackDataDictionary(&fids) != NoxMsg_OK) return false;
  char* packed = fids.Packed();
  fids_.assign(packed, packed + fids.PackSize(nullptr));
  // The record definitions: each record's id, then its fields' ids.
  NoxCfile cfile;
  if (!cfile.ReadFile(options_.recordsFile.c_str(), nullptr)) {
    fprintf(stderr, "lumesvc: cannot read the record definitions %s\n",
            options_.recordsFile.c_str());
    return false;
  }
  NoxMsg rids, msg;
  NoxMsg_dict* entries = nullptr;
  uint16_t highest = 0;
  dict.GetDataDictionary(entries, highest);
  for (NoxCfileToken* t = cfile.first; t; t = t->next) {
    int id = 0;
    NoxCfileToken* idToken = t->Find("CLASS_ID");
    NoxCfileToken* fields = t->Find("FIELDS");
    if (!t->name || !idToken || !idToken->GetValueInt(id) || !fields) continue;
    std::vector<uint16_t> ids = {static_cast<uint16_t>(id)};
    for (NoxCfileToken* f = fields->first; f; f = f->next) {
      const char* name = f->name ? f->name : f->value;
      for (unsigned fid = 1; name && fid <= highest; ++fid)
        if (entries[fid].name && strcmp(entries[fid].name, name) == 0)
          ids.push_back(static_cast<uint16_t>(fid));
    }
    rids.Append(t->name, ids.data(), static_cast<uint32_t>(ids.size()), NOXMSG_UINT, 2);
  }
  msg.Append("RIDS", &rids);
  packed = msg.Packed();
  rids_.assign(packed, packed + msg.PackSize(nullptr));
  // The service's own form classes, for the records it sends.
  formclass_package_start();
  if (!formclass_create_classes_from_file(options_.fieldsFile.c_str()) ||
      !formclass_create_classes_from_file(options_.recordsFile.c_str()) ||
      !formclass_get_handle_by_name(options_.record.c_str())) {
    fprintf(stderr, "lumesvc: no record class %s\n", options_.record.c_str());
    return false;
  }
  return true;
}

bool Service::Start() {
  if (!loadDictionary()) return false;
  channels_ = new NoxChannels(session_);
  NoxDirectType tcp = NOXDIRECT_TCP;
  if (!channels_->ConnectToServer(options_.host.c_str(), options_.port, 1, &tcp, nullptr, 0)) {
    fprintf(stderr, "lumesvc: cannot connect to the channel server at %s:%d\n",
            options_.host.c_str(), options_.port);
    return false;
  }
  std::string query = options_.service + "...QUERY";
  ChannelValue cv;
  ChannelValue* copy = nullptr;
  channelValue(lume_subject_selector(query.c_str(), '.', 1, LUME_CHANNEL_CLASS), &cv);
  if (channels_->Subscribe(&cv, OnRequest, this, &copy) != 0) return false;
  channelValue(lume_subject_selector("_DOV.REPLY.LUME.DICTIONARY", '.', 1, LUME_CHANNEL_CLASS),
               &cv);
  if (channels_->Subscribe(&cv, OnDictionaryRequest, this, &copy) != 0) return false;
  if (options_.periodMs > 0)
    session_->AddTimer(&tick_, static_cast<uint32_t>(options_.periodMs), OnTick, this);
  return true;
}

std::vector<unsigned char> Service::record(const std::string& subject, int msgType, int sequence) {
  FORMCLASS fc = formclass_get_handle_by_name(options_.record.c_str());
  FORM form = form_create(fc);
  std::vector<unsigned char> out;
  if (!form) return out;
  FIELD_ID fid;
  int more = form_field_id_first(form, fid);
  while (more != -1) {
    FORM f = form_field_get(form, fid);
    FORMCLASS c = formclass_get_handle_by_id(static_cast<int>(form_get(f, FORM_ID)));
    switch (formclass_get(c, FORMCLASS_DATA_TYPE)) {
      case wqt_double: {
        double d = 100.0 + 0.25 * sequence + fid[2];
        form_set_data(f, &d, 8);
        break;
      }
      case wqt_integer: {
        int32_t v = 1000 + sequence;
        form_set_data(f, &v, 4);
        break;
      }
      case wqt_string: {
        char text[64] = {};
        snprintf(text, sizeof text, "%s", subject.c_str());
        int size = static_cast<int>(formclass_get(c, FORMCLASS_DATA_SIZE));
        form_set_data(f, text, size < 64 ? size : 64);
        break;
      }
      default:
        break;
    }
    more = form_field_id_next(form, fid);
  }
  unsigned char body[4096];
  int n = 0;
  if (form_to_vodad(body, sizeof body, &n, fc, form, 0, msgType, 0, sequence & 0xFFFF, 0) == 0) {
    put32(out, VODAD_KIND);
    put32(out, static_cast<uint32_t>(n));
    out.insert(out.end(), body, body + n);
  }
  form_destroy(form);
  return out;
}

std::vector<unsigned char> Service::dataPacket(const std::string& subject, int kind, int msgType,
                                               int indicator,
                                               const std::vector<unsigned char>& body) {
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(nullptr, subject.c_str(), comm, &n);
  size_t area = (n + 3u) & ~3u;
  std::vector<unsigned char> p = {1, 0, 0, 0};
  put16(p, LUME_MAGIC);
  put16(p, static_cast<uint32_t>(area));
  p.insert(p.end(), comm, comm + n);
  p.resize(8 + area, 0);
  unsigned char head[12] = {1,
                            static_cast<unsigned char>(kind),
                            0,
                            0,
                            0,
                            0,
                            static_cast<unsigned char>(options_.ttlMinutes),
                            static_cast<unsigned char>(msgType),
                            static_cast<unsigned char>(indicator),
                            0,
                            0,
                            0};
  p.insert(p.end(), head, head + 12);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

void Service::sendData(const std::string& subject, const std::vector<unsigned char>& packet) {
  ChannelValue cv;
  channelValue(lume_subject_selector(subject.c_str(), '.', 0, LUME_CHANNEL_CLASS), &cv);
  channels_->Publish(&cv, packet.data(), static_cast<unsigned>(packet.size()), 0);
}

void Service::handle(const Request& r) {
  if (r.kind == 3) {
    ++stats_.refreshes;
    return;
  }
  ++stats_.requests;
  if (r.code == LUME_CODE_CANCEL) {
    ++stats_.cancels;
    for (const Request::Item& i : r.items) watched_.erase(i.subject);
    return;
  }
  std::vector<const Request::Item*> answer;
  for (const Request::Item& i : r.items) {
    if (options_.ignoreFirst.count(i.subject) && !ignored_.count(i.subject)) {
      ignored_.insert(i.subject);
      continue;
    }
    watched_[i.subject];
    answer.push_back(&i);
  }
  if (answer.empty()) return;
  if (r.batched != 2) {
    // A re-request (the engine's answer to an image it did not ask for) gets
    // the image again with indicator 16; an indicator-2 answer would draw
    // the next re-request, without end.
    int indicator = r.code == LUME_CODE_REREQUEST ? 16 : 2;
    for (const Request::Item* i : answer) {
      sendData(i->subject, dataPacket(i->subject, 1, 8, indicator, record(i->subject, 8, 0)));
      ++stats_.images;
    }
    return;
  }
  // One basket update on the requester's reply channel, item by token.
  std::vector<unsigned char> body = {1, 5, 0, 0, 0, 0, 0, 2};
  put16(body, static_cast<uint32_t>(answer.size()));
  for (const Request::Item* i : answer) {
    std::vector<unsigned char> rec = record(i->subject, 8, 0);
    put32(body, i->token);
    body.push_back(static_cast<unsigned char>(options_.ttlMinutes));
    body.push_back(0);
    put16(body, static_cast<uint32_t>(rec.size()));
    body.insert(body.end(), rec.begin(), rec.end());
  }
  std::vector<unsigned char> packet = dataPacket(r.items[0].subject, 5, 2, 2, {});
  packet.resize(packet.size() - 12);
  packet.insert(packet.end(), body.begin(), body.end());
  channels_->Publish(&r.reply, packet.data(), static_cast<unsigned>(packet.size()), 0);
  ++stats_.baskets;
}

void Service::OnRequest(void* data, unsigned len, void* self) {
  auto* s = static_cast<Service*>(self);
  Request r;
  if (!ParseRequest(static_cast<unsigned char*>(data), len, &r)) {
    ++s->stats_.malformed;
    return;
  }
  s->handle(r);
}

void Service::OnDictionaryRequest(void* data, unsigned len, void* self) {
  auto* s = static_cast<Service*>(self);
  NoxMsg msg;
  msg.given_length = len;
  NoxField reply;
  if (!msg.UnPack(nullptr, nullptr, static_cast<char*>(data)).ok() ||
      !msg.Get("REPLY", reply).ok() || !reply.value.data) {
    ++s->stats_.malformed;
    return;
  }
  ChannelValue cv;
  if (cv_UnpackCvChecked(reply.value.data, reply.value.size, &cv) < 0) {
    ++s->stats_.malformed;
    return;
  }
  s->channels_->Publish(&cv, s->fids_.data(), static_cast<unsigned>(s->fids_.size()), 0);
  s->channels_->Publish(&cv, s->rids_.data(), static_cast<unsigned>(s->rids_.size()), 0);
  ++s->stats_.dictionaries;
}

void Service::OnTick(void* self, _NoxEventId*) {
  auto* s = static_cast<Service*>(self);
  for (auto& w : s->watched_) {
    ++w.second.sequence;
    s->sendData(w.first, s->dataPacket(w.first, 1, 1, 1, s->record(w.first, 1, w.second.sequence)));
    ++s->stats_.updates;
  }
  s->tick_ = nullptr;
  s->session_->AddTimer(&s->tick_, static_cast<uint32_t>(s->options_.periodMs), OnTick, s);
}

}  // namespace lumesvc
