/*
 * Checks CQuorixUpdateApp from reading the update description to deciding what runs next.
 * SelectModules walks an XmlDoc of Module entries and fills m_modules with those whose installed
 * version differs from the offered one, skipping unsafe paths. When the updater module is due, the
 * name passed to Env decides the outcome. "Update" copies itself into a private run folder as
 * "UD", starts the copy and returns kExitHandedOver. "UD" instead removes the old installation.
 * CheckUpdate fetches the description from a GatewaySimulator. InitInstance chains argument
 * parsing, fetching, selection, the progress window and starting the client. The UpdateTest
 * fixture records started programs in runs_ and fakes installed versions through versions_.
 */
#include "updater/update_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/core/command_line.h"
#include "client/core/settings.h"
#include "platform/process.h"
#include "platform/text.h"
#include "updater/module_files.h"
#include "updater/update_strings.h"
#include "updater/update_test_support.h"
#include "updater/xml_doc.h"

namespace {

using testsupport::FileExists;
using testsupport::GatewaySimulator;
using testsupport::ReadFileBytes;
using updatetest::FullSession;
using updatetest::ModuleJson;
using updatetest::UpdateConfig;

// Each inner vector fills the tags in the order ModuleName, ModulePath, Size, Version,
// ServInstallPath. A shorter vector simply leaves out the later tags, and a vector may hold at
// most five values.
std::string Description(const std::vector<std::vector<std::string>>& modules) {
  std::string text = "<?xml version=\"1.0\"?>\r\n<Modules>";
  const char* tags[] = {"ModuleName", "ModulePath", "Size", "Version", "ServInstallPath"};
  for (const auto& m : modules) {
    text += "<Module>";
    for (size_t i = 0; i < m.size(); ++i) text += std::string("<") + tags[i] + ">" + m[i] + "</" + tags[i] + ">";
    text += "</Module>";
  }
  return text + "</Modules>";
}

// The search resumes one character past each hit, so overlapping matches count; "aaa" holds "aa"
// twice.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Names are listed in m_modules order, which is the order SelectModules kept them in.
std::vector<std::string> Names(const CQuorixUpdateApp& app) {
  std::vector<std::string> names;
  for (const auto& m : app.m_modules) names.push_back(m->ModuleName);
  return names;
}

class ModuleSelection : public updatetest::UpdateTest {};

// Versions are compared as text, not as numbers, so any difference makes a module due. "1, 0, 0,
// 1" counts as different from "1,0,0,1", and so does a lower version. The installed version is
// looked up at the mapped path, without ".exe" and with "/" separators.
TEST_F(ModuleSelection, ModulesWhoseInstalledVersionDiffersAreDue) {
  const std::string client = "Veyrolink\\SSLVPN Client\\corvane.exe";
  struct Case {
    const char* name;
    const char* installed;  // nullptr: no version can be read
    const char* offered;
    bool due;
  } cases[] = {
      {"same version", "1,0,0,1", "1,0,0,1", false},
      {"higher offered", "1,0,0,1", "1,0,0,2", true},
      {"lower offered", "1,0,0,1", "1,0,0,0", true},
      {"each number counts", "1,0,0,1", "2,0,0,1", true},
      {"blanks after the commas", "1,0,0,1", "1, 0, 0, 1", true},
      {"no installed file or no note", nullptr, "1,0,0,1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing between cases stops an earlier case's installed version leaking in; with no entry
    // at all, no version can be read.
    versions_.clear();
    if (c.installed) versions_[programFiles_ + "Veyrolink/SSLVPN Client/corvane"] = c.installed;
    CQuorixUpdateApp app(Env());
    XmlDoc doc;
    doc.SetDocument(platform::Utf8ToUtf16(Description({{"ClientModule", client, "10", c.offered, "/c"}})));
    EXPECT_EQ(app.SelectModules(doc), 0);
    EXPECT_EQ(app.m_modules.size(), c.due ? 1u : 0u);
  }
}

// B is already installed at the offered version, and three modules carry paths PathUnder refuses,
// so only A and C remain, in description order. The refused paths are logged with a backslash
// doubled, CR and LF written as \r and \n, and bytes above ASCII written as \xNN. The forged text
// therefore cannot begin a line of its own in the log.
TEST_F(ModuleSelection, TheDescriptionIsReadInOrderAndUnsafePathsAreSkipped) {
  versions_[programFiles_ + "b"] = "1,0,0,0";
  CQuorixUpdateApp app(Env());
  XmlDoc doc;
  doc.SetDocument(platform::Utf8ToUtf16(
      Description({{"A", "a", "1", "1,0,0,0", "/a"},
                   {"B", "b", "2", "1,0,0,0", "/b"},
                   {"Escape", "..\\..\\etc\\passwd", "3", "1,0,0,0", "/e"},
                   {"Absolute", "\\etc\\x", "3", "1,0,0,0", "/x"},
                   {"Forged", "..\\x\r\n[ERROR][2026-01-01 00:00:00 000]FORGED \xe2\x80\xae", "3", "1,0,0,0", "/f"},
                   {"C", "c", "3", "2,0,0,0", "/c"}})));
  EXPECT_EQ(app.SelectModules(doc), 0);
  EXPECT_EQ(Names(app), (std::vector<std::string>{"A", "C"}));
  ASSERT_EQ(app.m_modules.size(), 2u);
  // The second kept module is C, whose fields are copied through as the description's text.
  const CUpdateModule& c = *app.m_modules[1];
  EXPECT_EQ(c.ModulePath, "c");
  EXPECT_EQ(c.Size, "3");
  EXPECT_EQ(c.Version, "2,0,0,0");
  EXPECT_EQ(c.ServInstallPath, "/c");
  // The description's text reaches the log escaped: a backslash doubled, no line of its own.
  const std::string log = UpdateLogText();
  EXPECT_NE(log.find("Invalid module path: ..\\\\..\\\\etc\\\\passwd"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid module path: ..\\\\x\\r\\n[ERROR][2026-01-01 00:00:00 000]FORGED \\xe2\\x80\\xae"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n[ERROR][2026-01-01"), std::string::npos) << log;
}

// Each tag is looked for only after the previous tag's match. Because Size stands before
// ModuleName it is not found and stays empty, while an unknown element between two tags does no
// harm.
TEST_F(ModuleSelection, ChildrenAreLookedForInTheirOrder) {
  CQuorixUpdateApp app(Env());
  XmlDoc doc;
  doc.SetDocument(
      u"<Modules><Module><Size>5</Size><ModuleName>M</ModuleName><Note/><ModulePath>m</ModulePath>"
      u"<Version>1,0,0,0</Version><ServInstallPath>/m</ServInstallPath></Module></Modules>");
  app.SelectModules(doc);
  ASSERT_EQ(app.m_modules.size(), 1u);
  EXPECT_EQ(app.m_modules[0]->ModuleName, "M");
  EXPECT_EQ(app.m_modules[0]->Size, "") << "Size stood before ModuleName";
  EXPECT_EQ(app.m_modules[0]->ModulePath, "m") << "other elements may stand between";
}

// The installed updater copies bin/Update into a new folder under temp_ with mode 0700 and starts
// the copy without waiting. The session is passed separately from the parameters. An open type of
// -1 (none) is written as its unsigned 32-bit form, 4294967295.
TEST_F(ModuleSelection, TheInstalledUpdaterHandsOverToItsCopyInThePrivateFolder) {
  Put(tree_.File("bin/Update"), "the updater program");
  std::string copy;
  {
    // The app is destroyed at the closing brace, and the checks below show that the copy and its
    // folder outlive it.
    CQuorixUpdateApp app(Env("Update"));
    app.m_cmdInfo.server = "gw";
    app.m_cmdInfo.port = 443;
    app.m_cmdInfo.type = 1;
    app.m_cmdInfo.session = FullSession();
    XmlDoc doc;
    doc.SetDocument(platform::Utf8ToUtf16(Description({{"ClientModule", "c", "1", "2,0,0,0", "/c"},
                                                       {kUpdaterModuleName, "Veyrolink\\Update\\Update.exe", "1",
                                                        "2,0,0,0", "/u"},
                                                       {"Later", "l", "1", "2,0,0,0", "/l"}})));
    EXPECT_EQ(app.SelectModules(doc), kExitHandedOver);
    ASSERT_TRUE(app.WorkFolder());
    copy = app.WorkFolder()->File("UD");
  }
  // rfind with position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(copy.rfind(temp_ + kRunFolderPrefix, 0), 0u) << copy;
  EXPECT_EQ(ReadFileBytes(copy), "the updater program") << "the copy's folder stays for it";
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::path(copy).parent_path().c_str(), &st), 0);
  // The 07777 mask also catches setuid, setgid and sticky bits, so only the owner's rwx may be
  // set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].program, copy);
  EXPECT_EQ(runs_[0].parameters, "-server gw -port 443 -type 1 -openResourcePage 4294967295");
  EXPECT_EQ(runs_[0].session, FullSession()) << "handed over out of other users' sight";
  EXPECT_FALSE(runs_[0].wait);
  EXPECT_NE(UpdateLogText().find("Update vpn update program"), std::string::npos);
}

// A handover can fail because the program file cannot be copied or because the copy does not
// start. Either way SelectModules returns 0 and keeps only the modules before the updater entry,
// dropping the updater entry itself.
TEST_F(ModuleSelection, ACopyThatCannotBeStartedHandsNothingOver) {
  const std::string description =
      Description({{"ClientModule", "c", "1", "2,0,0,0", "/c"},
                   {kUpdaterModuleName, "Veyrolink\\Update\\Update.exe", "1", "2,0,0,0", "/u"}});
  struct Case {
    const char* name;
    bool programThere;
    bool starts;
  } cases[] = {{"the program file cannot be copied", false, true}, {"the copy does not start", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bin folder is removed each round so that the first case really has no program to copy.
    std::filesystem::remove_all(tree_.File("bin"));
    if (c.programThere) Put(tree_.File("bin/Update"), "the updater program");
    runResult_ = [&](const std::string&) { return c.starts; };
    CQuorixUpdateApp app(Env("Update"));
    XmlDoc doc;
    doc.SetDocument(platform::Utf8ToUtf16(description));
    EXPECT_EQ(app.SelectModules(doc), 0) << "the client must not end for a copy that does not run";
    EXPECT_EQ(Names(app), std::vector<std::string>{"ClientModule"});
    EXPECT_NE(UpdateLogText().find("The updater's copy could not be started"), std::string::npos);
  }
}

// As the copy ("UD"), the app does not hand over again. It deletes the desktop shortcut and runs
// the old uninstaller at its mapped path with " /S ", waiting for it to finish, and all three
// modules stay listed, updater entry included.
TEST_F(ModuleSelection, TheCopyRemovesTheOldInstallationAndKeepsTheUpdaterEntry) {
  Put(desktop_ + "Veyrolink.desktop", "shortcut");
  CQuorixUpdateApp app(Env("UD"));
  XmlDoc doc;
  doc.SetDocument(platform::Utf8ToUtf16(Description({{"ClientModule", "c", "1", "2,0,0,0", "/c"},
                                                     {kUpdaterModuleName, "Veyrolink\\Update\\Update.exe", "1",
                                                      "2,0,0,0", "/u"},
                                                     {"Later", "l", "1", "2,0,0,0", "/l"}})));
  EXPECT_EQ(app.SelectModules(doc), 0);
  EXPECT_EQ(Names(app), (std::vector<std::string>{"ClientModule", kUpdaterModuleName, "Later"}));
  EXPECT_FALSE(FileExists(desktop_ + "Veyrolink.desktop"));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].program, programFiles_ + "Veyrolink/Update/uninst");
  EXPECT_EQ(runs_[0].parameters, " /S ");
  EXPECT_TRUE(runs_[0].wait);
}

// The copy runs as root; the desktop user owns their Desktop folder and may lay links
// in it. Their shortcut goes, root's file of that name stays wherever their links point.
TEST_F(ModuleSelection, TheCopyRemovesTheUpdatersShortcutOnlyAsTheDesktopUser) {
  // Acting for another user's Desktop folder takes root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  // Each layout in kDesktopCases sets up the user's Desktop differently. ExpectOnlyTheirs then
  // checks that the user's own shortcut went exactly when theirsGoes says so.
  for (const auto& c : updatetest::kDesktopCases) {
    SCOPED_TRACE(c.name);
    updatetest::UsersDesktop desktop(c.layout, "Veyrolink.desktop");
    ASSERT_TRUE(desktop.ok());
    UpdateEnvironment env = Env("UD");
    env.desktopFolder = desktop.folder();
    CQuorixUpdateApp app(std::move(env));
    XmlDoc doc;
    doc.SetDocument(platform::Utf8ToUtf16(
        Description({{kUpdaterModuleName, "Veyrolink\\Update\\Update.exe", "1", "2,0,0,0", "/u"}})));
    EXPECT_EQ(app.SelectModules(doc), 0);
    EXPECT_EQ(Names(app), std::vector<std::string>{kUpdaterModuleName});
    desktop.ExpectOnlyTheirs(c.theirsGoes);
  }
}

// With the installed updater already at the offered version, nothing is due, nothing is started
// and the list stays empty.
TEST_F(ModuleSelection, AnUpToDateUpdaterDoesNotHandOver) {
  versions_[programFiles_ + "Veyrolink/Update/Update"] = "2,0,0,0";
  CQuorixUpdateApp app(Env("Update"));
  XmlDoc doc;
  doc.SetDocument(platform::Utf8ToUtf16(
      Description({{kUpdaterModuleName, "Veyrolink\\Update\\Update.exe", "1", "2,0,0,0", "/u"}})));
  EXPECT_EQ(app.SelectModules(doc), 0);
  EXPECT_TRUE(app.m_modules.empty());
  EXPECT_TRUE(runs_.empty());
}

// The cases show that a bare IPv6 literal gets brackets and an already bracketed one is not
// bracketed twice. IPv4 addresses and host names pass through unchanged.
TEST(UpdateServerUrl, AnIpv6LiteralIsPutInBrackets) {
  struct Case {
    const char* server;
    const char* url;
  } cases[] = {
      {"fe80::1", "https://[fe80::1]:4433/sslvpn/xml/sslvpn_update.xml"},
      {"[fe80::1]", "https://[fe80::1]:4433/sslvpn/xml/sslvpn_update.xml"},
      {"10.0.0.1", "https://10.0.0.1:4433/sslvpn/xml/sslvpn_update.xml"},
      {"gw.example", "https://gw.example:4433/sslvpn/xml/sslvpn_update.xml"},
  };
  for (const Case& c : cases) {
    CQuorixUpdateApp app(UpdateEnvironment{});
    app.m_cmdInfo.server = c.server;
    app.m_cmdInfo.port = 4433;
    EXPECT_EQ(app.ServerUrl(kUpdateDescriptionPath), c.url);
  }
}

// The open type travels from the updater the client started to its copy, from the copy
// to the new updater, and from there to the client it restarts: each reads what the
// one before it wrote, and a type none was given for stays none.
TEST(UpdaterRestarts, TheOpenTypeArrivesUnchangedAtEveryHop) {
  const struct {
    const char* name;
    std::vector<std::string> given;
    int32_t openResourcePage;
    uint16_t clientOpenType;
  } cases[] = {
      {"none given", {}, -1, kOpenTypeNone},
      {"none, as an updater writes it", {"-openResourcePage", "4294967295"}, -1, kOpenTypeNone},
      {"no page", {"-openResourcePage", "0"}, 0, 0},
      {"the page", {"-openResourcePage", "1"}, 1, 1},
      {"the largest number", {"-openResourcePage", "2147483647"}, 2147483647, 0xFFFF},
  };
  // Each round parses the given words, then twice rebuilds them through UpdaterParameters and
  // parses them again, once for the copy and once for the new updater, and finally builds the
  // client's words. -1 travels as 4294967295 and is read back as -1. 2147483647 arrives at the
  // client as 0xFFFF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"Update", "-server", "gw.example", "-port", "4433", "-type", "0"};
    words.insert(words.end(), c.given.begin(), c.given.end());
    CQXCmdLineInfo hop;
    ASSERT_EQ(hop.ParseCommandLine(words), 0);
    EXPECT_EQ(hop.openResourcePage, c.openResourcePage);
    // hop is reset before each parse so that only what the words carry can reach the next hop.
    for (const char* next : {"the copy", "the new updater"}) {
      words = platform::SplitCommandLine(UpdaterParameters(hop));
      words.insert(words.begin(), "Update");
      hop = CQXCmdLineInfo{};
      ASSERT_EQ(hop.ParseCommandLine(words), 0);
      EXPECT_EQ(hop.openResourcePage, c.openResourcePage) << next;
      EXPECT_EQ(hop.server, "gw.example") << next;
    }
    // The session itself goes in the environment, which the client's start puts in the
    // place of the placeholder.
    hop.session = updatetest::FullSession();
    words = platform::SplitCommandLine(ClientParametersWithSession(hop));
    words.insert(words.begin(), "corvane");
    // The session does not appear in the client's parameters, so it is put back here where the
    // placeholder stands, as the client's start would do.
    PutHandedOverSession(words, hop.session);
    ClientSettings = ClientSettingsRecord{};
    // The presets 7 and 99 make sure the checks below see values that ParseCommandLine actually
    // wrote.
    ClientSettings.openType = 7;
    int code = 99;
    EXPECT_FALSE(ParseCommandLine(words, &code));
    EXPECT_EQ(ClientSettings.openType, c.clientOpenType);
    EXPECT_EQ(ClientSettings.port, 4433);
  }
  // ClientSettings is global, so it is reset to keep the last case's values out of later tests.
  ClientSettings = ClientSettingsRecord{};
}

class CheckUpdateTest : public updatetest::UpdateTest {
 protected:
  // The app is aimed at the simulator on the loopback address, with the session given.
  CQuorixUpdateApp App(const GatewaySimulator& sim, const std::string& session) {
    CQuorixUpdateApp app(Env());
    app.m_cmdInfo.server = "127.0.0.1";
    app.m_cmdInfo.port = sim.port();
    app.m_cmdInfo.session = session;
    return app;
  }
};

// The simulator writes the description in each encoding the gateway uses, with or without a
// byte-order mark. Both module names, the Chinese one included, must decode the same way every
// time. The file is fetched into the run's own work folder, never straight into temp_.
TEST_F(CheckUpdateTest, TheDescriptionIsReadInEveryEncodingTheGatewayWrites) {
  for (const char* encoding : {"utf-8", "utf-8-bom", "utf-16le-bom", "utf-16be-bom", "gb2312"}) {
    SCOPED_TRACE(encoding);
    GatewaySimulator sim(UpdateConfig(
        {ModuleJson("客户端", "Veyrolink\\SSLVPN Client\\corvane.exe", "1,0,0,2", "/sslvpn/client/corvane", "", ", \"size\": 7"),
         ModuleJson("RouteModule", "Veyrolink\\SSLVPN Client\\libmerivel.so", "1,0,0,2", "/sslvpn/client/lib", "",
                    ", \"size\": 8")},
        std::string(", \"encoding\": \"") + encoding + "\""));
    ASSERT_TRUE(sim.ready());
    CQuorixUpdateApp app = App(sim, "");
    EXPECT_EQ(app.CheckUpdate(), 0);
    EXPECT_EQ(Names(app), (std::vector<std::string>{"客户端", "RouteModule"}));
    ASSERT_EQ(app.m_modules.size(), 2u);
    EXPECT_EQ(app.m_modules[1]->Size, "8");
    ASSERT_TRUE(app.WorkFolder());
    EXPECT_TRUE(FileExists(app.WorkFolder()->File(kUpdateDescriptionFile))) << "fetched into the run's folder";
    EXPECT_FALSE(FileExists(temp_ + kUpdateDescriptionFile));
  }
}

// A non-empty session is sent as the value of the cookie; an empty session yields no Cookie header
// value at all.
TEST_F(CheckUpdateTest, TheSessionGoesAlongAsItsCookie) {
  GatewaySimulator sim(UpdateConfig({}));
  ASSERT_TRUE(sim.ready());
  for (const std::string& session : {FullSession(), std::string()}) {
    CQuorixUpdateApp app = App(sim, session);
    EXPECT_EQ(app.CheckUpdate(), 0);
    auto request = sim.WaitRequest(kUpdateDescriptionPath);
    ASSERT_TRUE(request);
    EXPECT_EQ(testsupport::RequestHeader(request.get(), "Cookie"), session.empty() ? "" : "Quorix_SSLID=" + session);
  }
}

// A 404 error page still lets CheckUpdate return 0, with an empty list. Port 1 on the loopback
// address does not answer, so the fetch fails, CheckUpdate returns -1 and the failure is logged.
TEST_F(CheckUpdateTest, AnErrorPageListsNothingAndAnUnreachableGatewayFails) {
  GatewaySimulator sim(UpdateConfig({}, ", \"description\": \"<html><body>404</body></html>\", \"description_status\": 404"));
  ASSERT_TRUE(sim.ready());
  CQuorixUpdateApp app = App(sim, "");
  EXPECT_EQ(app.CheckUpdate(), 0);
  EXPECT_TRUE(app.m_modules.empty());

  CQuorixUpdateApp unreachable(Env());
  unreachable.m_cmdInfo.server = "127.0.0.1";
  unreachable.m_cmdInfo.port = 1;
  EXPECT_EQ(unreachable.CheckUpdate(), -1);
  EXPECT_NE(UpdateLogText().find("HttpDownload error!"), std::string::npos);
}

// A description larger than the XML reader takes is refused as a failed download,
// whether its length is announced or it comes in chunks: nothing of it is listed.
TEST_F(CheckUpdateTest, ADescriptionLargerThanAnyRealOneIsAFailedDownload) {
  GatewaySimulator sim(UpdateConfig({}, ", \"encoding\": \"utf-8-bom\""));
  ASSERT_TRUE(sim.ready());
  // One module, then a comment that brings the file (after its 3-byte mark) to size.
  auto description = [](size_t bytes) {
    const std::string head = "<Modules><Module><ModuleName>RouteModule</ModuleName>"
                             "<ModulePath>Veyrolink/SSLVPN Client/libmerivel.so</ModulePath><Size>8</Size>"
                             "<Version>1,0,0,2</Version><ServInstallPath>/sslvpn/client/lib</ServInstallPath>"
                             "</Module></Modules><!--";
    // Worked size: 3 (the mark) + head.size() + (bytes - 6 - head.size()) + 3 (the "-->") adds up
    // to exactly bytes.
    return head + std::string(bytes - 3 - head.size() - 3, 'x') + "-->";
  };
  const struct {
    const char* name;
    size_t bytes;
    bool chunked;
    int result;
  } cases[] = {
      {"the largest", kMaxXmlFileBytes, false, 0},
      {"the largest, in chunks", kMaxXmlFileBytes, true, 0},
      {"one byte more", kMaxXmlFileBytes + 1, false, -1},
      {"one byte more, in chunks", kMaxXmlFileBytes + 1, true, -1},
      {"far more, in chunks", 16 * kMaxXmlFileBytes, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same simulator is given a new description and transfer mode for each case.
    ASSERT_TRUE(sim.Command(R"({"cmd": "set_update", "settings": {"description": ")" + description(c.bytes) +
                            R"(", "description_chunked": )" + (c.chunked ? "true" : "false") + "}}"));
    // The log accumulates over all cases, so the count taken before the run lets the check see
    // only this run's failure line.
    const size_t failures = Count(UpdateLogText(), "HttpDownload error!");
    CQuorixUpdateApp app = App(sim, "");
    EXPECT_EQ(app.CheckUpdate(), c.result);
    EXPECT_EQ(Count(UpdateLogText(), "HttpDownload error!"), failures + (c.result == 0 ? 0 : 1));
    EXPECT_EQ(Names(app), c.result == 0 ? std::vector<std::string>{"RouteModule"} : std::vector<std::string>{});
  }
}

// Init wires the UI callbacks so that message-box ids land in boxes_ and the modules the progress
// window would show land in dialogModules_. The window's result is taken from dialogResult_. app_
// keeps the app alive after Init so that WorkFolder can still be inspected.
class StartUp : public CheckUpdateTest {
 protected:
  int Init(const std::vector<std::string>& args) {
    ui_.messageBox = [this](uint32_t id) { boxes_.push_back(id); };
    ui_.runProgressDialog = [this](CQuorixUpdateApp& app) {
      dialogModules_ = Names(app);
      return dialogResult_;
    };
    std::vector<std::string> argv{"Update"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::filesystem::create_directories(tree_.File("bin"));
    app_ = std::make_unique<CQuorixUpdateApp>(Env());
    return app_->InitInstance(argv, "Update -server ...", ui_);
  }
  // Init sets the update language from -type, and resetting it to 0 keeps that setting out of
  // other tests.
  void TearDown() override {
    SetUpdateLanguage(0);
    CheckUpdateTest::TearDown();
  }

  UpdateUi ui_;
  std::unique_ptr<CQuorixUpdateApp> app_;
  std::vector<uint32_t> boxes_;
  std::vector<std::string> dialogModules_;
  int dialogResult_ = 0;
};

// "-server" is directly followed by "-port", so no server is given. The run still returns
// kExitGoOn, after an invalid-parameter box and two log lines in bin/update.log.
TEST_F(StartUp, WithoutAServerTheRunEndsWithInvalidParameter) {
  EXPECT_EQ(Init({"-server", "-port", "443"}), kExitGoOn);
  EXPECT_EQ(boxes_, std::vector<uint32_t>{kStrInvalidParameter});
  EXPECT_TRUE(runs_.empty());
  const std::string log = UpdateLogText("bin/update.log");
  EXPECT_NE(log.find("]GetCommandLine is Update -server ..."), std::string::npos);
  EXPECT_NE(log.find("]Invalid parameter"), std::string::npos);
}

// Nothing answers on port 1, so the description cannot be fetched and the run ends with the
// update-failed box.
TEST_F(StartUp, ADescriptionThatCannotBeFetchedEndsWithUpdateFailed) {
  EXPECT_EQ(Init({"-server", "127.0.0.1", "-port", "1", "-type", "0"}), kExitGoOn);
  EXPECT_EQ(boxes_, std::vector<uint32_t>{kStrUpdateFailed});
  EXPECT_EQ(UpdateLanguage(), 1033) << "type 0 asks for English";
  EXPECT_NE(UpdateLogText("bin/update.log").find("CheckUpdate error!"), std::string::npos);
}

// Both Init calls share runs_, so one recorded run shows that the call without -session started
// nothing. With a session, the client is started with the server, the port, "-", the type and the
// open type as parameters, and with the session passed separately.
TEST_F(StartUp, NothingDueStartsTheClientOnlyWithASession) {
  GatewaySimulator sim(UpdateConfig({}));
  ASSERT_TRUE(sim.ready());
  const std::string port = std::to_string(sim.port());
  EXPECT_EQ(Init({"-server", "127.0.0.1", "-port", port, "-type", "1"}), kExitGoOn);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(Init({"-server", "127.0.0.1", "-port", port, "-session", "abc", "-type", "1", "-openResourcePage", "0"}),
            kExitGoOn);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].program, programFiles_ + "Veyrolink/SSLVPN Client/corvane");
  EXPECT_EQ(runs_[0].parameters, "127.0.0.1 " + port + " - 1 0 ");
  EXPECT_EQ(runs_[0].session, "abc");
  EXPECT_FALSE(runs_[0].wait);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(dialogModules_.empty());
}

// The progress window's result becomes InitInstance's result unchanged, shown here with
// kExitBadSignature.
TEST_F(StartUp, DueModulesRunTheProgressWindowWhoseStatusIsTheExitCode) {
  GatewaySimulator sim(UpdateConfig({ModuleJson("ClientModule", "Veyrolink\\SSLVPN Client\\corvane.exe", "1,0,0,2",
                                                "/sslvpn/client/corvane", "", ", \"size\": 7")}));
  ASSERT_TRUE(sim.ready());
  dialogResult_ = kExitBadSignature;
  EXPECT_EQ(Init({"-server", "127.0.0.1", "-port", std::to_string(sim.port())}), kExitBadSignature);
  EXPECT_EQ(dialogModules_, std::vector<std::string>{"ClientModule"});
}

// A due updater makes InitInstance hand over to the "UD" copy in the work folder, without opening
// the progress window.
TEST_F(StartUp, ADueUpdaterEndsTheRunWithHandedOver) {
  GatewaySimulator sim(UpdateConfig({ModuleJson(kUpdaterModuleName, "Veyrolink\\Update\\Update.exe", "9,0,0,0",
                                                "/sslvpn/client/Update", "", ", \"size\": 7")}));
  ASSERT_TRUE(sim.ready());
  Put(tree_.File("bin/Update"), "updater");
  EXPECT_EQ(Init({"-server", "127.0.0.1", "-port", std::to_string(sim.port())}), kExitHandedOver);
  EXPECT_TRUE(dialogModules_.empty());
  ASSERT_EQ(runs_.size(), 1u);
  ASSERT_TRUE(app_->WorkFolder());
  EXPECT_EQ(runs_[0].program, app_->WorkFolder()->File("UD"));
}

}  // namespace
