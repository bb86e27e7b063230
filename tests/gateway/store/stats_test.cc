// Statistics: MARLOCK.STA after a run, the totals it adds to, and the STAT
// report with its percentages, sorting and RESET.
#include "gateway/store/stats.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "tests/gateway/pcboard_fixture.h"

namespace {

using pcboard_testing::ReadBytes;
using pcboard_testing::WriteBytes;

// Each case sets counters straight in the area table, calls WriteStatistics or StatCommand, and
// compares the text to the byte. Areas are addressed by table index: 0 C_ECHO, 1 D_ECHO, 2 E_ECHO,
// 3 NET_MAIL, 4 LOST_MAIL.
class StatsTest : public pcboard_testing::GatewayTest {
 protected:
  // Stands in for what earlier runs added up. The counts of the current run, importedCount and
  // exportedCount, are separate fields and stay as they are.
  void SetTotals(int index, std::int32_t imported, std::int32_t exported) {
    Area(index).totalImported = imported;
    Area(index).totalExported = exported;
  }

  const std::string kReportHead =
      "AREA statistics\n\n"
      "Area No. Area Name             In         %   Out        %   Traffic     %\n"
      "-------- --------------------- ------- ------ ------- ------ -------- ------\n";
  const std::string kReportRule = "-------- --------------------- ======= ------ ======= ------ ======== ------\n";
};

TEST_F(StatsTest, RunStatisticsListTheAreasWithTrafficAndRaiseTheTotals) {
  Area(0).importedCount = 3;
  Area(0).exportedCount = 2;
  Area(2).exportedCount = 1;
  Area(3).importedCount = 1;   // NET_MAIL
  Area(4).importedCount = 4;   // LOST_MAIL
  SetTotals(0, 10, 20);

  gateway::WriteStatistics(ctx);
  // D_ECHO had no traffic in this run and gets no line, while E_ECHO is listed for a single
  // export. The total line sums the run's counts, 3 + 1 + 4 = 8 and 2 + 1 = 3, and leaves out the
  // 10 and 20 from before.
  EXPECT_EQ(ReadBytes("MARLOCK.STA"),
            "Thu Dec 03 04:28:39 1992\n\n\n"
            "                       STATISTIC INFORMATION ON AREAS\n\n"
            "-----------------------------------------------------------------------\n"
            "Area name                     Imported                   Exported\n"
            "-----------------------------------------------------------------------\n"
            "C_ECHO                               3                          2\n"
            "E_ECHO                               0                          1\n"
            "NET_MAIL                             1                          0\n"
            "LOST_MAIL                            4                          0\n"
            "=======================================================================\n"
            "Total:                               8                          3\n\n"
            "--- Marlock 1.3\n");
  // The run is added to what was there: 10 + 3 and 20 + 2.
  EXPECT_EQ(Area(0).totalImported, 13);
  EXPECT_EQ(Area(0).totalExported, 22);
  EXPECT_EQ(Area(2).totalExported, 1);
  EXPECT_EQ(Area(4).totalImported, 4);
  EXPECT_EQ(Area(1).totalImported + Area(1).totalExported, 0);
  EXPECT_EQ(Out(), "");
}

// A hub imports more than 32,767 messages into an area in one run; a total
// that reaches the largest 32-bit count stays there.
TEST_F(StatsTest, CountsNeverGoNegative) {
  Area(0).importedCount = 100000;
  Area(2).importedCount = 10;
  // 2147483640 + 10 would be three past the largest signed 32-bit value.
  SetTotals(2, 2147483640, 0);
  gateway::WriteStatistics(ctx);
  const std::string report = ReadBytes("MARLOCK.STA");
  EXPECT_NE(report.find("C_ECHO                          100000                          0\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("Total:                          100010                          0\n"), std::string::npos)
      << report;
  EXPECT_EQ(Area(0).totalImported, 100000);
  EXPECT_EQ(Area(2).totalImported, 2147483647);
  gateway::StatCommand(ctx, "");
  // The columns are one space apart, so the dashed rules never match two spaces and a minus; a
  // right-aligned negative number would. The imports of both areas together, 100000 + 2147483647,
  // no longer fit 32 bits either.
  EXPECT_EQ(Out().find("  -"), std::string::npos) << Out();   // no negative count in the report
}

TEST_F(StatsTest, RunWithoutTrafficLeavesTheFileEmpty) {
  // Old text must be there first, so that an empty file proves it was cleared.
  WriteBytes("MARLOCK.STA", "the previous report");
  SetTotals(0, 10, 20);
  gateway::WriteStatistics(ctx);
  EXPECT_EQ(ReadBytes("MARLOCK.STA"), "");
  EXPECT_EQ(Area(0).totalImported, 10);
}

TEST_F(StatsTest, StatSortsByTrafficAndLeavesTheAreaTableAlone) {
  SetTotals(0, 30, 10);
  SetTotals(2, 5, 45);
  SetTotals(3, 5, 0);
  SetTotals(4, 10, 0);
  gateway::StatCommand(ctx, "");
  // Rows go by falling traffic, in plus out. Each percentage is a share of its own column's total:
  // E_ECHO has 5 of 50 in (10.00), 45 of 55 out (81.82) and 50 of 105 traffic (47.62). D_ECHO is
  // listed even with nothing to show, unlike in MARLOCK.STA.
  EXPECT_EQ(Out(), kReportHead +
                       "    3    E_ECHO                      5  10.00      45  81.82       50  47.62\n"
                       "    1    C_ECHO                     30  60.00      10  18.18       40  38.10\n"
                       "    0    LOST_MAIL                  10  20.00       0   0.00       10   9.52\n"
                       "    0    NET_MAIL                    5  10.00       0   0.00        5   4.76\n"
                       "    2    D_ECHO                      0   0.00       0   0.00        0   0.00\n" +
                       kReportRule + "TOTAL:                              50             55             105\n");
  EXPECT_EQ(Area(ctx.cfg.NetmailArea()).echoTag, "NET_MAIL");
  // StatCommand leaves the sum 30 + 10 in the area. Had the table itself been sorted, E_ECHO with
  // 50 would be at index 0.
  EXPECT_EQ(Area(0).traffic, 40);
  EXPECT_FALSE(platform::FileExists("MARLOCK.CNF"));
}

TEST_F(StatsTest, ResetClearsTheTotalsAndWritesTheControlFile) {
  WriteBytes("MARLOCK.CNF", "");
  // A last read pointer other than zero shows that RESET clears the totals but keeps the pointers.
  Area(0).lastRead = 51;
  SetTotals(0, 30, 10);
  SetTotals(4, 10, 0);
  gateway::StatCommand(ctx, "reset");
  EXPECT_EQ(Out(), "Reset AREA statistics\n\n\nWriting last read pointers...\n");
  const std::string cnf = ReadBytes("MARLOCK.CNF");
  // One 32-byte record for each of the five areas. This must hold before the substr calls below,
  // which throw when they start past the end.
  ASSERT_EQ(cnf.size(), 5u * 32);
  // The name is padded with zeros to 20 bytes, then comes the pointer, low byte first; the last
  // eight bytes are zero although the totals were 30 and 10.
  EXPECT_EQ(cnf.substr(0, 32), std::string("C_ECHO") + std::string(14, '\0') + pcboard_testing::Le32(51) +
                                   std::string(8, '\0'));
  EXPECT_EQ(cnf.substr(4 * 32 + 20), std::string(12, '\0'));

  // Any other word shows the report: all zeros, in table order.
  console.out.clear();
  gateway::StatCommand(ctx, "whatever");
  // With column totals of zero there is nothing to divide by, and the percentages must still print
  // as 0.00. Areas with equal traffic must keep their order.
  EXPECT_EQ(Out(), kReportHead +
                       "    1    C_ECHO                      0   0.00       0   0.00        0   0.00\n"
                       "    2    D_ECHO                      0   0.00       0   0.00        0   0.00\n"
                       "    3    E_ECHO                      0   0.00       0   0.00        0   0.00\n"
                       "    0    NET_MAIL                    0   0.00       0   0.00        0   0.00\n"
                       "    0    LOST_MAIL                   0   0.00       0   0.00        0   0.00\n" +
                       kReportRule + "TOTAL:                               0              0               0\n");
}

}  // namespace
