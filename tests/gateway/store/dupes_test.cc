// Duplicate checking: the ring file beside a dupe-checked base, duplicates
// going to LOST, the window of DUPE_CHECK messages, and rings that belong to
// their own area.
#include "gateway/store/dupes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "gateway/core/commit.h"
#include "tests/gateway/import_fixture.h"

namespace {

using import_testing::Crc;
using import_testing::Echo;
using import_testing::GetLe32;
using import_testing::Le16;
using import_testing::Packed;
using import_testing::Packet;
using import_testing::ReadBase;
using import_testing::ReadBytes;
using import_testing::WriteBytes;

class DupesTest : public import_testing::ImportTest {
 protected:
  static Packed WithMsgid(const std::string& tag, const std::string& msgid, const std::string& text) {
    return Echo(tag, "\x01MSGID: " + msgid + "\r" + text);
  }

  // The checksum of a message from its strings, MSGID and converted text.
  static std::uint32_t Checksum(const Packed& m, const std::string& msgid, const std::string& converted) {
    return Crc(0, m.date + m.to + m.from + m.subject + "MSGID: " + msgid + converted.substr(0, 20));
  }

  std::vector<std::uint32_t> Ring(const std::string& path) {
    const std::string bytes = ReadBytes(path);
    std::vector<std::uint32_t> ring;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) ring.push_back(GetLe32(bytes, i));
    return ring;
  }

  static std::string RingBytes(const std::vector<std::uint32_t>& ring) {
    std::string bytes;
    for (std::uint32_t v : ring) bytes += Le16(std::uint16_t(v)) + Le16(std::uint16_t(v >> 16));
    return bytes;
  }

  bool Check(std::uint32_t checksum) {
    ctx.import.message.messageChecksum = checksum;
    return gateway::IsDuplicate(ctx);
  }
};

TEST_F(DupesTest, RepeatedMessagesGoToLostAndTheRingIsKeptBesideTheBase) {
  ctx.cfg.dupeCheckCount = 5;
  const Packed a = WithMsgid("E_ECHO", "1:1/1 1", "Twenty-one bytes of text, then more\r");
  const Packed b = WithMsgid("E_ECHO", "1:1/1 2", "Another text\r");
  // Equal up to the 20th byte of the converted text: a duplicate too.
  const Packed later = WithMsgid("E_ECHO", "1:1/1 1", "Twenty-one bytes of text, but other\r");
  EXPECT_FALSE(std::filesystem::exists("eecho/MSGS.DUP"));
  EXPECT_EQ(Read(Packet({a, b, a, later})), 0);
  Finish();

  const import_testing::Base area = ReadBase("eecho/MSGS");
  ASSERT_EQ(area.messages.size(), 2u);
  EXPECT_EQ(area.messages[1].text, "Another text\xE3\xE3");
  const import_testing::Base lost = ReadBase("lost/LOST");
  ASSERT_EQ(lost.messages.size(), 2u);
  EXPECT_EQ(lost.messages[0].text, "DUPLICATE - AREA: E_ECHO\xE3Twenty-one bytes of text, then more\xE3\xE3");
  EXPECT_EQ(lost.messages[1].text, "DUPLICATE - AREA: E_ECHO\xE3Twenty-one bytes of text, but other\xE3\xE3");

  const std::vector<std::uint32_t> expected = {Checksum(b, "1:1/1 2", "Another text\xE3\xE3"),
                                               Checksum(a, "1:1/1 1", "Twenty-one bytes of "), 0, 0, 0, 0};
  EXPECT_EQ(Ring("eecho/MSGS.DUP"), expected);
}

TEST_F(DupesTest, WindowHoldsTheNewestDupeCheckCountChecksums) {
  ctx.cfg.dupeCheckCount = 3;
  Ready();
  const int area = 2;   // E_ECHO
  struct Case {
    std::vector<std::uint32_t> before;   // checksums already seen, oldest first
    std::uint32_t checksum;
    bool duplicate;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, 1, true},
      {{1, 2, 3, 4}, 1, false},   // dropped out of the window
      {{0}, 1, true},             // 0 is stored as 1
      {{}, 7, false},
  };
  // Each case is a run of its own, which reads the ring from its file.
  auto newRun = [&] { ctx.import.dupes = {}; };
  for (const Case& c : cases) {
    std::filesystem::remove("eecho/MSGS.DUP");
    newRun();
    gateway::LoadDupeRing(ctx, area);
    for (std::uint32_t v : c.before) EXPECT_FALSE(Check(v));
    EXPECT_EQ(Check(c.checksum), c.duplicate) << c.checksum;
  }
  gateway::SaveDupeRing(ctx, area);
  EXPECT_EQ(Ring("eecho/MSGS.DUP"), (std::vector<std::uint32_t>{7, 0, 0, 0}));

  // A file written with a larger DUPE_CHECK keeps its newest entries; the
  // slot after the window is no longer compared.
  WriteBytes("eecho/MSGS.DUP", RingBytes({9, 8, 7, 6, 5, 4}));
  newRun();
  gateway::LoadDupeRing(ctx, area);
  EXPECT_TRUE(Check(7));
  EXPECT_FALSE(Check(6));
  // A shorter file (DUPE_CHECK raised) starts an empty history.
  WriteBytes("eecho/MSGS.DUP", RingBytes({9, 8}));
  newRun();
  gateway::LoadDupeRing(ctx, area);
  EXPECT_FALSE(Check(9));
  EXPECT_EQ(ReadBytes("eecho/MSGS.DUP").size(), 8u);   // loading never truncates
}

// The ring as the duplicate check has always kept it: a window compared up
// to its first empty slot, every slot moved one place on for a new entry.
struct ShiftedRing {
  std::vector<std::uint32_t> slots;
  bool Check(std::uint32_t c) {
    if (c == 0) c = 1;
    const std::size_t window = slots.size() - 1;
    for (std::size_t i = 0; i < window && slots[i] != 0; ++i) {
      if (slots[i] == c) return true;
    }
    for (std::size_t k = window; k > 0; --k) slots[k] = slots[k - 1];
    slots[0] = c;
    return false;
  }
};

// The same checksums give the same verdicts and, saved, the same file as
// that ring, byte for byte: a ring going round several times, checksums
// seen again inside and outside the window, and rings read from files
// written with a smaller and a larger DUPE_CHECK, with gaps and repeats
// another program may have left. Each case runs with its ring in memory
// throughout, out of memory throughout (looked up in its file and what was
// added since), and first out of memory and then taken in for another
// ring's place; each commits halfway.
TEST_F(DupesTest, SavedRingIsByteForByteTheShiftedRing) {
  struct Case {
    const char* name;
    int dupeCheck;
    std::vector<std::uint32_t> file;   // the ring file before the run
    int messages;
    std::uint32_t range;               // checksums drawn from 0 .. range-1
  };
  const std::vector<Case> cases = {
      {"new ring, going round", 7, {}, 60, 20},
      {"window of one", 1, {}, 30, 4},
      {"DUPE_CHECK 0", 0, {}, 5, 3},
      {"file of a larger DUPE_CHECK", 4, {9, 8, 7, 6, 5, 4, 3, 2, 1}, 40, 12},
      {"file of a smaller DUPE_CHECK", 6, {3, 2, 1}, 40, 12},
      {"gap and repeats in the file", 6, {5, 5, 0, 7, 7, 2, 9}, 50, 10},
      {"large ring", 9999, {}, 30000, 12000},
  };
  enum Keeping { kInMemory, kOutOfMemory, kTakenIn };
  AddArea(4, "F_ECHO", "fecho", gateway::kDupeChecked);
  Ready();
  const int area = 2;    // E_ECHO
  const int other = 3;   // F_ECHO, whose ring holds the one place of kTakenIn first
  std::mt19937 random(7);
  for (const Case& c : cases) {
    for (Keeping keeping : {kInMemory, kOutOfMemory, kTakenIn}) {
      SCOPED_TRACE(std::string(c.name) + (keeping == kInMemory ? ", in memory" : keeping == kOutOfMemory ? ", out of memory" : ", taken in"));
      ctx.cfg.dupeCheckCount = std::int16_t(c.dupeCheck);
      ctx.import.dupes = {};
      if (keeping == kOutOfMemory) ctx.import.dupes.residentBudget = 0;
      if (keeping == kTakenIn) {
        // Room for one ring, which the other area's takes.
        ctx.import.dupes.residentBudget = gateway::ResidentRingBytes(c.dupeCheck);
        gateway::LoadDupeRing(ctx, other);
      }
      std::filesystem::remove("eecho/MSGS.DUP");
      if (!c.file.empty()) WriteBytes("eecho/MSGS.DUP", RingBytes(c.file));
      ShiftedRing old;
      old.slots.assign(std::size_t(c.dupeCheck) + 1, 0);
      if (c.file.size() >= old.slots.size()) std::copy_n(c.file.begin(), old.slots.size(), old.slots.begin());
      gateway::LoadDupeRing(ctx, area);
      int duplicates = 0;
      for (int i = 0; i < c.messages; ++i) {
        if (i == c.messages / 2) {
          gateway::Commit(ctx);
          ASSERT_EQ(ReadBytes("eecho/MSGS.DUP"), RingBytes(old.slots)) << "committed after " << i;
          gateway::LoadDupeRing(ctx, area);
        }
        const std::uint32_t checksum = std::uniform_int_distribution<std::uint32_t>(0, c.range - 1)(random);
        const bool expected = old.Check(checksum);
        ASSERT_EQ(Check(checksum), expected) << "message " << i << ", checksum " << checksum;
        duplicates += expected ? 1 : 0;
      }
      if (c.dupeCheck > 0) {
        EXPECT_GT(duplicates, 0);
      }
      gateway::SaveDupeRing(ctx, area);
      EXPECT_EQ(ReadBytes("eecho/MSGS.DUP"), RingBytes(old.slots));
    }
  }
}

// A run commits, writes its ring aside again for the next commit and is
// killed before it: carried out again, the journal of the first commit
// must not install the second batch's ring, whose messages would then be
// taken for duplicates when they come again.
TEST_F(DupesTest, JournalCarriedOutAgainKeepsTheCommittedRing) {
  ctx.cfg.dupeCheckCount = 3;
  Ready();
  const int area = 2;   // E_ECHO
  gateway::LoadDupeRing(ctx, area);
  EXPECT_FALSE(Check(11));
  gateway::Commit(ctx);
  EXPECT_EQ(Ring("eecho/MSGS.DUP"), (std::vector<std::uint32_t>{11, 0, 0, 0}));
  EXPECT_FALSE(Check(12));
  gateway::PrepareRingCommit(ctx);
  ASSERT_TRUE(std::filesystem::exists("eecho/MSGS.DU$"));

  gateway::Context next(env, console);
  next.cfg = ctx.cfg;
  gateway::RecoverInterruptedRun(next);
  EXPECT_EQ(Ring("eecho/MSGS.DUP"), (std::vector<std::uint32_t>{11, 0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists("MARLOCK.JNL"));
}

TEST_F(DupesTest, EachAreaHasItsOwnRing) {
  AddArea(4, "F_ECHO", "fecho", gateway::kDupeChecked);
  const std::string text = "Same text\r";
  EXPECT_EQ(Read(Packet({WithMsgid("E_ECHO", "1:1/1 1", text), WithMsgid("F_ECHO", "1:1/1 1", text)})), 0);
  Finish();
  EXPECT_EQ(ReadBase("eecho/MSGS").messages.size(), 1u);
  EXPECT_EQ(ReadBase("fecho/MSGS").messages.size(), 1u);
  EXPECT_TRUE(ReadBase("lost/LOST").messages.empty());
  EXPECT_EQ(Ring("eecho/MSGS.DUP")[0], Ring("fecho/MSGS.DUP")[0]);
}

// With no room for a resident ring, every ring is looked up in its file and
// what the run added: duplicates are still found, and the commit keeps
// every ring, with nothing written aside on the way.
TEST_F(DupesTest, RingsPutOutOfMemoryAreReadBackWhole) {
  AddArea(4, "F_ECHO", "fecho", gateway::kDupeChecked);
  ctx.import.dupes.residentBudget = 0;
  const Packed e = WithMsgid("E_ECHO", "1:1/1 1", "To E\r");
  const Packed f = WithMsgid("F_ECHO", "1:1/1 2", "To F\r");
  EXPECT_EQ(Read(Packet({e, f, e, f, WithMsgid("E_ECHO", "1:1/1 3", "New\r")})), 0);
  Finish();
  EXPECT_EQ(ReadBase("eecho/MSGS").messages.size(), 2u);
  EXPECT_EQ(ReadBase("fecho/MSGS").messages.size(), 1u);
  EXPECT_EQ(ReadBase("lost/LOST").messages.size(), 2u);
  EXPECT_NE(Ring("eecho/MSGS.DUP")[1], 0u) << "both of E_ECHO's checksums kept";
  EXPECT_NE(Ring("fecho/MSGS.DUP")[0], 0u);
  EXPECT_FALSE(std::filesystem::exists("eecho/MSGS.DU$"));
  EXPECT_FALSE(std::filesystem::exists("fecho/MSGS.DU$"));
}

// A ring file another program wrote between two packets of a run is what
// the next packet is checked against once it comes back to the area,
// whether the ring is in memory or not.
TEST_F(DupesTest, RingFollowsItsFileBetweenPackets) {
  ctx.cfg.dupeCheckCount = 5;
  AddArea(4, "F_ECHO", "fecho", gateway::kDupeChecked);
  std::size_t lost = 0;
  for (const auto& [tag, dir, budget] : {std::tuple<const char*, const char*, std::size_t>{"E_ECHO", "eecho", 2 << 20},
                                         {"F_ECHO", "fecho", 0}}) {
    SCOPED_TRACE(budget == 0 ? "out of memory" : "in memory");
    ctx.import.dupes = {};
    ctx.import.dupes.residentBudget = budget;
    const Packed first = WithMsgid(tag, "1:1/1 1", "First\r");
    const Packed other = WithMsgid(tag, "1:1/1 3", "Put there by another program\r");
    EXPECT_EQ(Read(Packet({first})), 0);
    // Back in the area after the commit: a duplicate; out of memory, the
    // filter is built.
    EXPECT_EQ(Read(Packet({Echo("C_ECHO", "Elsewhere\r"), first})), 0);
    // A ring of another length: the same length written within one tick
    // of the clock would look like the file the commit left.
    WriteBytes(std::string(dir) + "/MSGS.DUP",
               RingBytes({Checksum(other, "1:1/1 3", "Put there by another program\xE3\xE3"), 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Read(Packet({Echo("C_ECHO", "Elsewhere\r"), other})), 0);
    lost += 2;
    const import_testing::Base base = ReadBase("lost/LOST");
    ASSERT_EQ(base.messages.size(), lost);
    EXPECT_EQ(base.messages.back().text,
              "DUPLICATE - AREA: " + std::string(tag) + "\xE3Put there by another program\xE3\xE3");
  }
  Finish();
}

TEST_F(DupesTest, DuplicateIsStillForwardedInToss) {
  AddNode({2, 5, 20, 0}, {3});
  const Packed a = WithMsgid("E_ECHO", "1:1/1 1", "Once\r");
  EXPECT_EQ(Read(Packet({a, a}), 3), 0);
  Finish();
  const std::string forwarded = Forwarded(0);
  EXPECT_EQ(std::count(forwarded.begin(), forwarded.end(), '\x02'), 2);
  EXPECT_EQ(ReadBase("eecho/MSGS").messages.size(), 1u);
  EXPECT_EQ(ReadBase("lost/LOST").messages.size(), 1u);
}

}  // namespace
