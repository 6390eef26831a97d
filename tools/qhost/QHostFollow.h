// Following a field of q's records that counts up per item: where an item's
// count jumps, records of it never reached q. A jump is told when q heard,
// between the two records, that the item was not well (an stt of another
// state than ok, 1) or that every item was lost (dis[]); else it is untold:
// records lost without a word to q.
//
//   Follower follow;
//   follow.start("SEQ", 1);              // a field name: a message record
//   follow.start("32", 10);              // a number: a field list record's field
//   follow.record("IBM.N", bytes, n);    // each record f got, with its item
//   follow.status("IBM.N", 2);           // each stt; follow.lost() at dis[]
//   follow.counts().untoldJumps ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qmx {
namespace qhost {

// The value of `field` in one record's bytes, as an integer: for a number,
// the field of that id in a field list record (fields "\x1e<id>\x1f<value>",
// the value's leading digits); for a name, the top-level integer field
// (signed or unsigned, 1 to 8 bytes) of that name in a self-describing
// message record. False when the record has no such field or its bytes end
// early; every length is checked against the bytes left.
bool recordCounter(const char* bytes, size_t size, const std::string& field, int64_t* value);

struct FollowCounts {
  uint64_t records = 0;        // records that carried the field
  uint64_t withoutField = 0;   // records that did not
  uint64_t toldJumps = 0;      // jumps after an stt not ok, or a dis[]
  uint64_t toldMissing = 0;    // the steps those jumps skipped
  uint64_t untoldJumps = 0;    // jumps q heard nothing of
  uint64_t untoldMissing = 0;  // the steps those skipped
};

class Follower {
 public:
  // Follows `field`, each item's count going up by `step` from one record
  // to the next (a larger rise is a jump, a smaller one, or a fall, is not);
  // forgets what it followed before. An empty field follows nothing.
  void start(const std::string& field, int64_t step);
  bool active() const { return !field_.empty(); }
  const std::string& field() const { return field_; }
  int64_t step() const { return step_; }
  void record(const std::string& item, const char* bytes, size_t size);
  // An stt of `state` for the item (1: ok).
  void status(const std::string& item, int state);
  // dis[]: every item's next jump is told.
  void lost() { ++losses_; }
  const FollowCounts& counts() const { return counts_; }
  // The first untold jumps, each as "ITEM FROM->TO", with " after a status"
  // when the record before the jump was the item's first after an stt not
  // ok or a dis[] (its fresh image, as a rule).
  const std::vector<std::string>& untoldSeen() const { return untoldSeen_; }

 private:
  struct Item {
    int64_t last = 0;
    uint64_t losses = 0;  // losses_ at its last record
    bool told = false;    // a status not ok since its last record
    bool fresh = false;   // its last record was its first after such a status
  };
  std::string field_;
  int64_t step_ = 1;
  uint64_t losses_ = 0;
  std::unordered_map<std::string, Item> items_;
  FollowCounts counts_;
  std::vector<std::string> untoldSeen_;
};

}  // namespace qhost
}  // namespace qmx
