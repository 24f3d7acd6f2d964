/*
 * Tests the overlap and details lists that read the shared TunnelInfo. Each test writes
 * TunnelInfo's tables or fields directly. It then compares the rows from OverlapRows or
 * DetailsRows, and the tree widget of the matching dialog, against fixed strings. One test runs a
 * session thread that keeps allocating, filling and releasing the resource tables while the main
 * thread takes snapshots. This shows that reading and releasing never overlap.
 */
#include "client/ui/connection_lists.h"

#include <gtest/gtest.h>

#include <QTreeWidget>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "client/net/resources.h"
#include "client/ui/connection_dialogs.h"
#include "ui_fixture.h"

namespace {

using Row3 = std::array<std::string, 3>;

// ResourceRoute{} zeroes every field. Copying at most size - 1 bytes therefore always leaves a
// terminating zero, even when the source is longer.
ResourceRoute Route(const char* network, uint16_t prefix, const char* mapped, int32_t overlaps) {
  ResourceRoute r{};
  std::strncpy(r.network, network, sizeof r.network - 1);
  r.prefixLength = prefix;
  std::strncpy(r.mappedNetwork, mapped, sizeof r.mappedNetwork - 1);
  r.overlaps = overlaps;
  return r;
}

class ConnectionLists : public uitest::UiTest {};

}  // namespace

TEST_F(ConnectionLists, OverlapListHasEachReplacementNetworkOnceAndOnlyOverlappingResources) {
  ResourceRoute routes[] = {
      Route("192.168.1.0", 24, "192.168.2.0", 1),
      Route("10.9.0.0", 16, "10.9.0.0", 0),
      Route("192.168.1.128", 25, "192.168.2.0", 1),  // same replacement: left out
      Route("192.168.0.0", 16, "192.169.0.0", 1),
      Route("fd00:1::", 64, "fd00:2::", 1),
      Route("", 0, "", 0),  // a special network without a route
      Route("172.16.0.0", 12, "172.17.0.0", 1),  // beyond the count
  };
  // TunnelInfo points at this stack array only for the length of the test.
  TunnelInfo.resourceRoutes = routes;
  TunnelInfo.resourceCount = 6;
  // Rows keep the order of the routes, and the prefix length is shown as decimal text.
  EXPECT_EQ(OverlapRows(), (std::vector<Row3>{{"192.168.1.0", "24", "192.168.2.0"},
                                              {"192.168.0.0", "16", "192.169.0.0"},
                                              {"fd00:1::", "64", "fd00:2::"}}));

  OverlapDialog dialog(nullptr);
  QTreeWidget* list = dialog.list();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(list->topLevelItem(1)->text(2).toStdString(), "192.169.0.0");
  EXPECT_EQ(list->headerItem()->text(0).toStdString(), "IP resource network segment");
  EXPECT_EQ(list->headerItem()->text(2).toStdString(), "The overlapping IP resources, please use ");
}

TEST_F(ConnectionLists, OverlapListWithoutAConnectionIsEmpty) {
  // A null table with a zero count gives an empty list and an empty dialog.
  TunnelInfo.resourceRoutes = nullptr;
  TunnelInfo.resourceCount = 0;
  EXPECT_TRUE(OverlapRows().empty());
  OverlapDialog dialog(nullptr);
  EXPECT_EQ(dialog.list()->topLevelItemCount(), 0);
}

// The window may open while the session releases its tables: the snapshot sees the
// table or none, never freed memory (the address sanitizer watches the release).
TEST_F(ConnectionLists, OverlapSnapshotNeverMeetsATableBeingReleased) {
  std::atomic<bool> stop{false};
  std::thread session([&] {
    while (!stop) {
      // When allocation does not return 1, the thread skips the round and tries again.
      if (AllocateResourceTables(4) != 1) continue;
      {
        // The routes and the count are written under ResourceTablesLock. The four identical routes
        // share one replacement network, so a full snapshot collapses to the single row checked
        // below.
        std::lock_guard g(ResourceTablesLock());
        for (int i = 0; i < 4; ++i) TunnelInfo.resourceRoutes[i] = Route("192.168.1.0", 24, "192.168.2.0", 1);
        TunnelInfo.resourceCount = 4;
      }
      // Release frees the tables while the main thread may be taking a snapshot at that moment.
      ReleaseResourceTables();
    }
  });
  // 20000 snapshots give many chances to hit the moment of release.
  for (int i = 0; i < 20000; ++i) {
    std::vector<Row3> rows = OverlapRows();
    // An empty snapshot is allowed: it can come before the tables were filled or after they were
    // released.
    if (rows.empty()) continue;
    ASSERT_EQ(rows, (std::vector<Row3>{{"192.168.1.0", "24", "192.168.2.0"}}));
  }
  // Stop must be set before join, or the session loop never ends.
  stop = true;
  session.join();
}

TEST_F(ConnectionLists, DetailsShowTheVirtualAddressAndPrefixInTheUserLanguage) {
  std::strcpy(TunnelInfo.virtualIp, "198.19.0.10");
  TunnelInfo.prefixLength = 24;
  using Row2 = std::array<std::string, 2>;
  EXPECT_EQ(DetailsRows(), (std::vector<Row2>{{"IP", "198.19.0.10"}, {"Mask", "24"}}));
  // Only the labels follow the language; the address and prefix values stay the same.
  SetUiLanguage(kLanguageChinese);
  EXPECT_EQ(DetailsRows(), (std::vector<Row2>{{"IP地址", "198.19.0.10"}, {"子网掩码", "24"}}));
  DetailsDialog dialog(nullptr);
  ASSERT_EQ(dialog.list()->topLevelItemCount(), 2);
  EXPECT_EQ(dialog.list()->topLevelItem(0)->text(1).toStdString(), "198.19.0.10");
  // The dialog is built after the switch, so its header uses the current language.
  EXPECT_EQ(dialog.list()->headerItem()->text(0).toStdString(), "名称");
}
