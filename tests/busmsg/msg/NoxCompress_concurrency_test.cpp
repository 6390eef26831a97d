// Compression and xrep name lookups from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "busbase/NoxFlatApi.h"
#include "busmsg/msg/NoxCompress.h"
#include "busmsg/msg/NoxMsg.h"
#include "support/Watchdog.h"

using namespace qmx::nox;

namespace {

using Bytes = std::vector<char>;

// Four threads run 50 round trips each on blocks that differ in length and content, so a buffer
// shared between calls would show up as a mismatch.
TEST(NoxWalkConcurrency, CompressionKeepsNoStateBetweenCalls) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "compression threads");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. failures may be captured by
    // reference since the joins come before it goes out of scope.
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 50; ++round) {
        // Lengths run from 500 (t 0, round 0) to 660 (t 3, round 49).
        Bytes in(500 + 37 * t + round);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>((i * (t + 3)) % 251);
        Bytes member(in.size() + 64);
        // The length goes in as the capacity and comes back as the member's size, which the
        // decompression then takes as its source size.
        uint32_t memberLen = static_cast<uint32_t>(member.size());
        Bytes out(in.size());
        uint32_t outLen = static_cast<uint32_t>(out.size());
        // The order matters: memberLen is a member size only after the compression has succeeded,
        // and out is compared only after both calls.
        if (Nox_Compress(member.data(), &memberLen, in.data(), static_cast<uint32_t>(in.size())) !=
                NOX_OK ||
            Nox_UnCompress(out.data(), &outLen, member.data(), memberLen) != NOX_OK ||
            outLen != in.size() || out != in)
          ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Appends v with the most significant byte first.
void put32(std::vector<char>& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// A version-2 xrep record of INT fields, one per name, holding its index.
std::vector<char> record(const std::vector<std::string>& names) {
  // The fields are built first because the header holds the total length.
  std::vector<char> fields;
  for (size_t i = 0; i < names.size(); ++i) {
    // Five 4-byte words make one field of 20 bytes, and the last word is the value. The name
    // itself is not stored, just its hash.
    put32(fields, NoxMsg::XRepNameHash_V3(names[i].c_str()));
    put32(fields, 1);
    put32(fields, 20);
    put32(fields, 0);
    put32(fields, static_cast<uint32_t>(i));
  }
  std::vector<char> r = {0, 0, 0x30, 0x39};
  put32(r, 0);
  put32(r, 0);
  // The header is 24 bytes, four literal ones and five words. Six names give 24 + 120 = 144.
  put32(r, 24 + static_cast<uint32_t>(fields.size()));
  put32(r, 0);
  put32(r, 0);
  r.insert(r.end(), fields.begin(), fields.end());
  return r;
}

// Each walk caches the hash of the name it looks for; walks on different
// threads look for different names at the same time.
TEST(NoxWalkConcurrency, XRepLookupsOnSeveralThreadsFindTheirOwnNames) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "xrep lookup threads");
  const std::vector<std::string> names = {"BID", "ASK", "LAST", "VOLUME", "HIGH", "LOW"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &names, &failures] {
      // Each thread has its own record and message and shares just the constant names. bytes is
      // declared before msg, so it outlives it.
      std::vector<char> bytes = record(names);
      NoxMsg msg;
      msg.given_length = static_cast<uint32_t>(bytes.size());
      if (!msg.UnPack(nullptr, nullptr, bytes.data()).ok()) {
        ++failures;
        return;
      }
      const NoxMsgWalker* w = NoxMsgP::Walker(NOXMSG_FMT_XREP);
      for (int round = 0; round < 300; ++round) {
        // In the same round the four threads want different names, as t + round gives four
        // consecutive values modulo 6.
        const size_t want = static_cast<size_t>(t + round) % names.size();
        const char* name = names[want].c_str();
        size_t index = 0;
        // Starts at a value that want can never have, so a name that is not found counts as a
        // failure.
        size_t found = names.size();
        for (char* p = msg.First(); p != nullptr && p < msg.end; p = w->next(&msg, p), ++index) {
          // The length passed includes the NUL. The walk stops at the first match, before index is
          // stepped.
          if (w->nameCmp(&msg, p, name, static_cast<uint32_t>(strlen(name) + 1)) == 0) {
            found = index;
            break;
          }
        }
        if (found != want) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
