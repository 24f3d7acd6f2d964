#include "client/core/session_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/browser_page.h"
#include "support/other_user.h"
#include "support/temp_tree.h"

namespace {

// The page leads the browser to exactly the address, whatever the typed gateway host
// holds, and only the desktop user may read it: it carries the session id.
TEST(SessionPage, LeadsToTheAddressAndOnlyTheDesktopUserReadsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::TempTree tree;
  testsupport::DesktopUserStart start(tree.path());
  ASSERT_TRUE(start.ok());
  const std::string cases[] = {
      "https://gw.example:4433/sslvpn/SSLVPN_LOGIN_REDIRECT?sslid=0123456789abcdef0123456789abcdef&language=0&openType=0",
      "https://a\"><script>alert('x')</script>:443/sslvpn/xml/sslvpn_setting_sso.xml?sslid=S&language=1",
  };
  for (const std::string& url : cases) {
    const std::string page = WriteSessionPage(url, kResourcePageFile);
    ASSERT_EQ(page, start.home() + ".cache/corvane/resource-page.html");
    EXPECT_EQ(testsupport::PageTarget(page), url);
    EXPECT_EQ(testsupport::ReadFileBytes(page).find("<script>"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testsupport::kDesktopUser.uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

}  // namespace
