/*
 * Checks how the client binds its route library at startup and how it reads the Windows version
 * that decides whether to bind at all. Each RouteLibraryBinding test points the program folder at
 * a fresh temporary tree and links in a complete library, a library lacking an export, or nothing.
 * It then calls BindRouteLibraryAtStartup and inspects the global routeLibrary pointers,
 * legacyMode and the client log. TearDown unloads the library and restores legacyMode and the
 * reported version, because these globals outlive a test.
 */
#include "client/net/route_library.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/paths.h"
#include "platform/winver.h"
#include "support/client_log.h"
#include "support/temp_tree.h"

using testsupport::ClientLog;
using testsupport::TempTree;

namespace {

// A program folder of its own, holding the library file given (or none).
class RouteLibraryBinding : public ::testing::Test {
 protected:
  // Every test starts from a 10.0 report, so the library path rather than the legacy one is taken
  // unless a test lowers it.
  void SetUp() override {
    platform::SetProgramFolder(folder.path());
    platform::SetReportedVersion({10, 0, 19045});
  }
  void TearDown() override {
    UnloadRouteLibrary();
    legacyMode = 0;
    platform::SetReportedVersion({10, 0, 19045});
  }
  // Places the built library in the program folder, under the file name the loader looks for, as a
  // symlink.
  void PlaceLibrary(const std::string& built) {
    ASSERT_EQ(symlink(built.c_str(), folder.File(kRouteLibraryFile).c_str()), 0);
  }
  // True only when all eight operation pointers are null, which is what an unloaded or never-bound
  // library must leave behind.
  static bool NoneBound() {
    return !routeLibrary.Inet_ntop && !routeLibrary.Inet_pton && !routeLibrary.Set_route_vpn_to_server &&
           !routeLibrary.Set_tapdev_route && !routeLibrary.Set_static_ip &&
           !routeLibrary.Delete_nonnative_route && !routeLibrary.Delete_adapter_ip &&
           !routeLibrary.Get_physical_adapter_info;
  }
  TempTree folder;
  TempTree logs;
};

TEST_F(RouteLibraryBinding, CompleteLibraryBindsAllEightOperations) {
  PlaceLibrary(CORVANE_BINARY_DIR "/client/libmerivel.so");
  ClientLog log(logs);
  EXPECT_EQ(BindRouteLibraryAtStartup(), 0);
  EXPECT_EQ(legacyMode, 0);
  EXPECT_TRUE(RouteLibraryLoaded());
  ASSERT_NE(routeLibrary.Inet_pton, nullptr);
  ASSERT_NE(routeLibrary.Inet_ntop, nullptr);
  EXPECT_NE(routeLibrary.Set_route_vpn_to_server, nullptr);
  EXPECT_NE(routeLibrary.Set_tapdev_route, nullptr);
  EXPECT_NE(routeLibrary.Set_static_ip, nullptr);
  EXPECT_NE(routeLibrary.Delete_nonnative_route, nullptr);
  EXPECT_NE(routeLibrary.Delete_adapter_ip, nullptr);
  EXPECT_NE(routeLibrary.Get_physical_adapter_info, nullptr);
  // The bound operations are the library's own.
  uint8_t bytes[16];
  // A round trip through the library's own address conversion shows that the pointers lead to
  // working code, not merely to non-null addresses.
  ASSERT_EQ(routeLibrary.Inet_pton(AF_INET6, "fe80::8", bytes), 1);
  char text[65];
  EXPECT_STREQ(routeLibrary.Inet_ntop(AF_INET6, bytes, text, sizeof(text)), "fe80::8");
  uint16_t prefix = 0;
  uint32_t index = 0;
  EXPECT_EQ(routeLibrary.Get_physical_adapter_info("not an address", &prefix, &index), 0);
  EXPECT_EQ(log.Text(), "");

  // Unloading must clear every pointer, not only the loaded flag.
  UnloadRouteLibrary();
  EXPECT_FALSE(RouteLibraryLoaded());
  EXPECT_TRUE(NoneBound());
}

TEST_F(RouteLibraryBinding, LibraryMissingAnExportEndsTheClientWithMinusOne) {
  PlaceLibrary(CORVANE_BINARY_DIR "/fixtures/libmerivel_without_static_ip.so");
  ClientLog log(logs);
  // A library lacking one export is rejected whole: nothing stays loaded or bound, and only the
  // function error is logged.
  EXPECT_EQ(BindRouteLibraryAtStartup(), -1);
  EXPECT_FALSE(RouteLibraryLoaded());
  EXPECT_TRUE(NoneBound());
  EXPECT_TRUE(log.Contains("Load dll function error."));
  EXPECT_FALSE(log.Contains("LoadLibrary error.Check dll file."));
}

TEST_F(RouteLibraryBinding, MissingLibraryEndsTheClientWithBothMessages) {
  ClientLog log(logs);
  // With no library file in the folder, LoadRouteLibrary reports 0. The startup bind then logs the
  // load error before the function error.
  EXPECT_EQ(LoadRouteLibrary(), 0u);
  EXPECT_EQ(BindRouteLibraryAtStartup(), -1);
  EXPECT_TRUE(NoneBound());
  const std::string text = log.Text();
  const size_t load = text.find("LoadLibrary error.Check dll file.");
  const size_t functions = text.find("Load dll function error.");
  ASSERT_NE(load, std::string::npos);
  ASSERT_NE(functions, std::string::npos);
  EXPECT_LT(load, functions);
}

TEST_F(RouteLibraryBinding, LegacyModeNeverLooksForTheLibrary) {
  // Even a broken library beside the program is not touched before Vista.
  PlaceLibrary(CORVANE_BINARY_DIR "/fixtures/libmerivel_without_static_ip.so");
  platform::SetReportedVersion({5, 1, 2600});
  ClientLog log(logs);
  // A 5.1 report sets legacyMode to 1 and skips loading, so even the broken library yields success
  // and an empty log.
  EXPECT_EQ(BindRouteLibraryAtStartup(), 0);
  EXPECT_EQ(legacyMode, 1);
  EXPECT_FALSE(RouteLibraryLoaded());
  EXPECT_TRUE(NoneBound());
  EXPECT_EQ(log.Text(), "");
}

TEST(WindowsVersion, VistaOrLaterFollowsTheReportedMajorVersion) {
  const struct {
    platform::WindowsVersion v;
    bool vista;
  } cases[] = {{{5, 1, 2600}, false}, {{5, 2, 3790}, false}, {{6, 0, 6000}, true},
               {{6, 1, 7601}, true},  {{6, 3, 9600}, true},  {{10, 0, 19045}, true}};
  // By these cases, 5.x counts as before Vista and 6.0 and up as Vista or later.
  for (const auto& c : cases) {
    platform::SetReportedVersion(c.v);
    EXPECT_EQ(IsVistaOrLater(), c.vista) << c.v.major << "." << c.v.minor;
  }
  platform::SetReportedVersion({10, 0, 19045});
}

TEST(WindowsVersion, TrueVersionBeatsThePlainQueryCap) {
  const struct {
    platform::WindowsVersion reported;
    uint32_t plainMajor, plainMinor;
    uint32_t major, minor, build;
  } cases[] = {
      {{10, 0, 19045}, 6, 2, 10, 0, 19045},
      {{6, 3, 9600}, 6, 2, 6, 3, 9600},
      {{6, 2, 9200}, 6, 2, 6, 2, 9200},
      {{6, 1, 7601}, 6, 1, 6, 1, 7601},
      {{5, 1, 2600}, 5, 1, 5, 1, 2600},
      // Flag bits in the upper half of the build number are not part of it.
      {{10, 0, 0xF0004A65u}, 6, 2, 10, 0, 0x4A65},
  };
  // For reports above 6.2, the plain query answers 6.2 while GetOsVersion gives the true figures:
  // 10.0.19045 reads as 6.2 plainly and as 10.0 build 19045 through GetOsVersion. Only the low 16
  // bits of the build survive, so 0xF0004A65 becomes 0x4A65.
  for (const auto& c : cases) {
    platform::SetReportedVersion(c.reported);
    OsVersionInfo plain;
    EXPECT_EQ(GetVersionExW(&plain), 1u);
    EXPECT_EQ(plain.dwMajorVersion, c.plainMajor);
    EXPECT_EQ(plain.dwMinorVersion, c.plainMinor);
    OsVersionInfo info;
    EXPECT_EQ(GetOsVersion(&info), 1u);
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.dwBuildNumber, c.build);
  }
  EXPECT_EQ(GetOsVersion(nullptr), 0u);
  platform::SetReportedVersion({10, 0, 19045});
}

}  // namespace
