#include "bus/lume3/Lume3Index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace qmx {
namespace nox {
namespace {

struct Item {
  uint64_t hash;
  int key;
};

// The index against a plain map under random insertions (also through a
// look-up that inserts), replacements and erasures. The hashes take few values and crowd the last
// slots, so runs of colliding entries wrap around the end of the slot array and erasures shift
// entries across it.
TEST(Lume3Index, AgreesWithAMapUnderCollidingHashes) {
  struct Case {
    const char* name;
    uint64_t hashes;  // distinct hash values
    bool atEnd;       // all bits set but the lowest: home slots are the last ones
  };
  const Case cases[] = {
      {"one hash", 1, true}, {"three hashes at the end", 3, true}, {"spread", 1u << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items(200);
    for (int i = 0; i < 200; ++i) {
      const uint64_t h = static_cast<uint64_t>(i) % c.hashes;
      items[i] = Item{c.atEnd ? UINT64_MAX - h : h * 0x9E3779B97F4A7C15ULL, i};
    }
    Lume3Index<Item> index;
    std::map<int, Item*> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; ++step) {
      Item* it = &items[rng() % items.size()];
      auto same = [it](Item* e) { return e->key == it->key; };
      const unsigned op = rng() % 6;
      if (op < 2) {
        EXPECT_EQ(index.Erase(it->hash, same), model.erase(it->key) == 1);
      } else if (op == 2) {
        // A look-up that inserts when it finds nothing, in one probe run.
        const size_t slot = index.FindOrSlot(it->hash, same);
        auto m = model.find(it->key);
        EXPECT_EQ(index.At(slot), m == model.end() ? nullptr : m->second);
        if (!index.At(slot)) {
          index.Place(slot, it->hash, it);
          model[it->key] = it;
        }
      } else {
        Item* old = index.Put(it->hash, it, same);
        auto m = model.find(it->key);
        EXPECT_EQ(old, m == model.end() ? nullptr : m->second);
        model[it->key] = it;
      }
      ASSERT_EQ(index.Size(), model.size());
    }
    // Every stored entry is found under its hash, every other one is not.
    for (Item& it : items) {
      Item* found = index.Find(it.hash, [&](Item* e) { return e->key == it.key; });
      EXPECT_EQ(found, model.count(it.key) ? &it : nullptr) << it.key;
    }
    std::vector<Item*> entries = index.Entries();
    std::vector<Item*> expected;
    for (auto& m : model) expected.push_back(m.second);
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    index.Clear();
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_EQ(index.Find(items[0].hash, [](Item*) { return true; }), nullptr);
  }
}

// Handles made one after another sit 64 bytes apart, and objects may sit
// closer: the pointer hash keeps runs of neighbours together, and the index
// still finds exactly the pointers it holds as they come and go.
TEST(Lume3Index, FindsNeighbouringPointersAsTheyComeAndGo) {
  struct alignas(64) Node {
    char bytes[64];
  };
  std::vector<Node> nodes(6000);
  // Every 64-byte node, and three more pointers 16 bytes apart inside some.
  std::vector<Item> items;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (size_t off = 0; off < (i % 97 == 0 ? 64u : 16u); off += 16)
      items.push_back(Item{Lume3PointerHash(nodes[i].bytes + off), static_cast<int>(items.size())});
  Lume3Index<Item> index;
  std::vector<bool> in(items.size());
  auto check = [&] {
    for (Item& it : items)
      ASSERT_EQ(index.Find(it.hash, [&](Item* e) { return e == &it; }), in[it.key] ? &it : nullptr)
          << it.key;
  };
  for (Item& it : items) {
    EXPECT_EQ(index.Put(it.hash, &it, [&](Item* e) { return e == &it; }), nullptr);
    in[it.key] = true;
  }
  check();
  for (size_t k = 0; k < items.size(); k += 3) {
    EXPECT_TRUE(index.Erase(items[k].hash, [&](Item* e) { return e == &items[k]; }));
    in[k] = false;
  }
  check();
  for (size_t k = 0; k < items.size(); k += 6) {
    index.Put(items[k].hash, &items[k], [&](Item* e) { return e == &items[k]; });
    in[k] = true;
  }
  check();
  EXPECT_EQ(index.Size(), static_cast<size_t>(std::count(in.begin(), in.end(), true)));
}

// Slot arrays go back for reuse when an index grows or goes: an index that
// takes one over starts with every slot free.
TEST(Lume3Index, AReusedSlotArrayStartsEmpty) {
  std::vector<Item> items(300);
  for (int i = 0; i < 300; ++i)
    items[i] = Item{static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL, i};
  auto fill = [&](Lume3Index<Item>& index, int from, int to) {
    for (int i = from; i < to; ++i)
      index.Put(items[i].hash, &items[i], [&](Item* e) { return e->key == i; });
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      Lume3Index<Item> gone;
      fill(gone, 0, 150);  // grows through the sizes the next index takes
    }
    Lume3Index<Item> index;
    fill(index, 150, 300);
    EXPECT_EQ(index.Size(), 150u);
    EXPECT_EQ(index.Entries().size(), 150u);
    for (int i = 0; i < 300; ++i) {
      Item* found = index.Find(items[i].hash, [&](Item* e) { return e->key == i; });
      EXPECT_EQ(found, i < 150 ? nullptr : &items[i]) << i;
    }
    index.Clear();
    fill(index, 0, 10);
    EXPECT_EQ(index.Entries().size(), 10u);
  }
}

}  // namespace
}  // namespace nox
}  // namespace qmx
