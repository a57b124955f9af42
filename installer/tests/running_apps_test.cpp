// The product's processes and the plug-in hosts in a machine of their own: real processes of
// winsim's test program under the names and in the folders that decide.
#include "ComIdentifiers.h"
#include "ComInitializer.h"
#include "InstallerCopyServices.h"
#include "RunningAppChecker.h"
#include "product_processes.h"

#include <winsim/oleauto.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace VeldInstaller;

namespace {

using installer_test::kProduct;

class RunningAppsTest : public ::testing::Test, protected installer_test::ProductProcesses {
 protected:
  // The product's application of the test packages, alone in what it was asked.
  DWORD StartApp(const std::wstring& switches) {
    ForgetRequests();
    return ProductProcesses::StartApp(L"tarn.exe", switches);
  }
};

TEST_F(RunningAppsTest, OnlyTheProductFolderCountsAndTheLowestProcessIdIsReported) {
  DWORD pid = 0;
  EXPECT_FALSE(RunningAppChecker::IsTarnAppRunning(pid));
  const DWORD other = Start(L"C:\\Old Tarn\\tarn.exe");
  EXPECT_FALSE(RunningAppChecker::IsAppRunning());
  const DWORD first = Start(kProduct + L"tarn.exe");
  const DWORD second = Start(kProduct + L"tarn.exe");
  ASSERT_TRUE(RunningAppChecker::IsTarnAppRunning(pid));
  EXPECT_EQ(pid, std::min(first, second));

  // Ending the product leaves the copy that runs from elsewhere.
  const DWORD tray = Start(kProduct + L"tray-app.exe");
  const DWORD launcher = Start(kProduct + L"tarn-launcher.exe");
  RunningAppChecker::KillTarnApp();
  EXPECT_FALSE(RunningAppChecker::IsAppRunning());
  EXPECT_TRUE(Ends(first) && Ends(second) && Ends(tray) && Ends(launcher));
  EXPECT_TRUE(Alive(other));
}

TEST_F(RunningAppsTest, PluginHostsCountAsTheirKindSays) {
  EXPECT_EQ(RunningAppChecker::GetLauncherExeName(), L"tarn-launcher.exe");
  EXPECT_EQ(RunningAppChecker::GetPluginDllNames(Word), std::list<std::wstring>{L"creator-word-plugin.dll"});
  EXPECT_TRUE(RunningAppChecker::GetPluginDllNames(9).empty());

  const DWORD firefox = Start(L"C:\\Apps\\firefox.exe");
  const DWORD word = Start(L"C:\\Office\\winword.exe");
  const DWORD creatorElsewhere = Start(L"C:\\Apps\\creator-app.exe");
  EXPECT_TRUE(RunningAppChecker::IsPluginHostRunning(Firefox));  // with or without a plug-in
  EXPECT_FALSE(RunningAppChecker::IsPluginHostRunning(Chrome));
  EXPECT_FALSE(RunningAppChecker::IsPluginHostRunning(Word));  // the plug-in is not loaded
  EXPECT_FALSE(RunningAppChecker::IsPluginHostRunning(CreatorApp));
  EXPECT_FALSE(RunningAppChecker::IsPluginHostRunning(9));
  const DWORD creator = Start(kProduct + L"creator-app.exe");
  EXPECT_TRUE(RunningAppChecker::IsPluginHostRunning(CreatorApp));

  EXPECT_TRUE(RunningAppChecker::KillApp(Word));
  EXPECT_TRUE(Ends(word));
  EXPECT_TRUE(RunningAppChecker::KillApp(CreatorApp));
  EXPECT_TRUE(Ends(creator));
  EXPECT_TRUE(Alive(creatorElsewhere));
  EXPECT_TRUE(Alive(firefox));
  EXPECT_FALSE(RunningAppChecker::KillApp(9));
}

}  // namespace

namespace {

struct StopRow {
  const char* name;
  const wchar_t* switches;
  bool cancelled;     // what StopUserApps answers
  bool stillRunning;  // the application afterwards
  const char* requests;
};

class StopUserAppsTest : public RunningAppsTest {};

// Careful first: an application that closes is given its time and not forced; one whose user
// cancels stays with its documents.
TEST_F(StopUserAppsTest, CarefullyFirstThenByForceOnlyWhatStillRuns) {
  const StopRow rows[] = {
      {"closes", L"", false, false, "running\r\nStopUserApps carefully\r\n"},
      {"unsaved work", L"--unsaved", true, true, "running\r\nStopUserApps carefully\r\n"},
  };
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DWORD pid = StartApp(row.switches);
    ASSERT_TRUE(RunningAppChecker::IsAppRunning());
    EXPECT_EQ(StopUserApps(), row.cancelled);
    EXPECT_EQ(row.stillRunning ? Alive(pid) : !Ends(pid), row.stillRunning);
    EXPECT_EQ(Requests(), row.requests);
    if (row.stillRunning) RunningAppChecker::KillTarnApp();
  }
  // No application: nothing to reach, and the answer is no cancellation.
  EXPECT_EQ(DoStopUserApps(true), StopUnreachable);
  EXPECT_FALSE(StopUserApps());
}

// With nobody to ask, the files are about to change: what did not close in its time, or could not
// be asked, goes on to the forced request and is ended.
TEST_F(StopUserAppsTest, WithoutSomeoneToAskWhatStillRunsIsForced) {
  const StopRow rows[] = {
      {"hangs", L"--hang", false, false, "running\r\nStopUserApps carefully\r\nStopUserApps force\r\n"},
      {"lacks the method", L"--lacks=StopUserApps", false, false, "running\r\n"},
  };
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DWORD pid = StartApp(row.switches);
    ASSERT_TRUE(RunningAppChecker::IsAppRunning());
    EXPECT_EQ(StopUserApps(), row.cancelled);
    EXPECT_TRUE(Ends(pid));
    EXPECT_FALSE(RunningAppChecker::IsAppRunning());
    EXPECT_EQ(Requests(), row.requests);
  }
  // A product whose object is not published is ended too.
  const DWORD plain = Start(kProduct + L"tarn.exe");
  EXPECT_FALSE(StopUserApps());
  EXPECT_TRUE(Ends(plain));
}

// With someone to ask, a product that does not close in its time is forced only on the answer 12,
// and a product that cannot be reached is not ended without asking either.
TEST_F(StopUserAppsTest, NothingIsForcedWithoutTheForceCloseAnswer) {
  struct Row {
    const char* name;
    const wchar_t* switches;
    int answer;
    bool cancelled;
    bool stillRunning;
    const char* requests;
    int asked;  // forced-close questions
  };
  const Row rows[] = {
      {"hangs, cancel", L"--hang", 2, true, true, "running\r\nStopUserApps carefully\r\n", 1},
      {"hangs, no answer", L"--hang", -1, false, true, "running\r\nStopUserApps carefully\r\n", 1},
      {"hangs, force close", L"--hang", 12, false, false,
       "running\r\nStopUserApps carefully\r\nStopUserApps force\r\n", 1},
      // Gone before its answer came back: closed, and nobody is asked about it.
      {"quits without answering", L"--quits-unanswered", 12, false, false, "running\r\nStopUserApps carefully\r\n",
       0},
  };
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DWORD pid = StartApp(row.switches);
    int asked = 0;
    EXPECT_EQ(StopUserApps([&] {
                ++asked;
                return row.answer;
              }),
              row.cancelled);
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(row.stillRunning ? Alive(pid) : !Ends(pid), row.stillRunning);
    EXPECT_EQ(Requests(), row.requests);
    if (row.stillRunning) RunningAppChecker::KillTarnApp();
  }
  // A product whose object is not published is asked about too; cancelling leaves it.
  const DWORD plain = Start(kProduct + L"tarn.exe");
  EXPECT_TRUE(StopUserApps([] { return 2; }));
  EXPECT_TRUE(Alive(plain));
  EXPECT_FALSE(StopUserApps([] { return 12; }));
  EXPECT_TRUE(Ends(plain));
}

TEST_F(StopUserAppsTest, ThePluginRescanReachesTheApplicationRunningOrNot) {
  const DWORD pid = StartApp(L"");
  CallRescanPlugins();
  EXPECT_EQ(Requests(), "running\r\nRescanPlugins\r\n");
  EXPECT_TRUE(Alive(pid));
  RunningAppChecker::KillTarnApp();
  ASSERT_TRUE(Ends(pid));

  // Not running: COM starts the product's registered server, which is asked all the same.
  ForgetRequests();
  const std::wstring key = std::wstring(L"CLSID\\") + TARN_APP_COM_CLSID_TEXT + L"\\LocalServer32";
  const std::wstring server = L"\"" + kProduct + L"tarn.exe\" --stay";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, server.c_str(),
                            static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ASSERT_FALSE(RunningAppChecker::IsAppRunning());
  CallRescanPlugins();
  EXPECT_EQ(Requests(), "running\r\nRescanPlugins\r\n");
  RunningAppChecker::KillTarnApp();
}

// Type information that answers as its script says and counts what is handed out and back.
class ScriptedTypeInfo : public ITypeInfo {
 public:
  std::vector<std::wstring> names;  // one function each
  std::set<UINT> unreadable;        // functions whose description fails
  HRESULT attributes = S_OK;
  int refs = 1, outstanding = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** out) override {
    if (FAILED(attributes)) return attributes;
    *out = new TYPEATTR{};
    (*out)->typekind = TKIND_INTERFACE;
    (*out)->cFuncs = static_cast<WORD>(names.size());
    ++outstanding;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** out) override {
    if (index >= names.size()) return TYPE_E_ELEMENTNOTFOUND;
    if (unreadable.count(index)) return E_OUTOFMEMORY;
    *out = new FUNCDESC{};
    (*out)->memid = static_cast<MEMBERID>(100 + index);
    ++outstanding;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR*, DWORD*, BSTR*) override {
    const size_t index = static_cast<size_t>(memid - 100);
    if (index >= names.size()) return TYPE_E_ELEMENTNOTFOUND;
    *name = SysAllocString(names[index].c_str());
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* a) override {
    delete a;
    --outstanding;
  }
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* d) override {
    delete d;
    --outstanding;
  }
  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID, BSTR*, UINT, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR*, UINT, MEMBERID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT, HREFTYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT, INT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE, ITypeInfo**) override { return E_NOTIMPL; }
};

class ScriptedObject : public IDispatch {
 public:
  ScriptedTypeInfo info;
  HRESULT typeInfo = S_OK;
  int refs = 1;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {
    *out = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    if (FAILED(typeInfo)) return typeInfo;
    info.AddRef();
    *out = &info;
    return S_OK;
  }
};

// The names of the type information are appended; what cannot be read is skipped or ends the
// listing, and the last step's result is the answer. Everything handed out is given back, and
// the caller's object keeps its reference.
TEST(ComMethodNamesTest, TheTypeInformationsFunctionsAreListedByName) {
  struct Row {
    const char* name;
    std::vector<std::wstring> functions;
    std::set<UINT> unreadable;
    HRESULT typeInfo, attributes, result;
    std::vector<std::wstring> listed;  // after the name that was there before
  };
  const Row rows[] = {
      {"all readable", {L"GetAppInstanceData", L"", L"StopUserApps"}, {}, S_OK, S_OK, S_OK,
       {L"GetAppInstanceData", L"StopUserApps"}},
      {"no functions", {}, {}, S_OK, S_OK, S_OK, {}},
      {"one unreadable", {L"GetAppInstanceData", L"StopUserApps", L"RescanPlugins"}, {1}, S_OK, S_OK, S_OK,
       {L"GetAppInstanceData", L"RescanPlugins"}},
      // The last description fails: names were gathered, but the answer is a failure.
      {"last unreadable", {L"GetAppInstanceData", L"StopUserApps"}, {1}, S_OK, S_OK, E_OUTOFMEMORY,
       {L"GetAppInstanceData"}},
      {"no type information", {L"StopUserApps"}, {}, TYPE_E_CANTLOADLIBRARY, S_OK, TYPE_E_CANTLOADLIBRARY, {}},
      {"no attributes", {L"StopUserApps"}, {}, S_OK, E_ACCESSDENIED, E_ACCESSDENIED, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedObject object;
    object.typeInfo = row.typeInfo;
    object.info.names = row.functions;
    object.info.unreadable = row.unreadable;
    object.info.attributes = row.attributes;
    std::vector<std::wstring> names = {L"before"};
    EXPECT_EQ(GetComMethodNames(&object, names), row.result);
    std::vector<std::wstring> expected = {L"before"};
    expected.insert(expected.end(), row.listed.begin(), row.listed.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(object.refs, 1);
    EXPECT_EQ(object.info.refs, 1);
    EXPECT_EQ(object.info.outstanding, 0);
  }
  std::vector<std::wstring> names;
  EXPECT_EQ(GetComMethodNames(nullptr, names), E_INVALIDARG);
}

// The application's object lists what it has; a version without a method is not asked to run
// it, and one whose type information cannot be read is asked all the same.
TEST_F(StopUserAppsTest, AMethodTheApplicationLacksIsNotCalled) {
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  StartApp(L"");
  IDispatch* storage = CreateWndInfoStorage();
  ASSERT_NE(storage, nullptr);
  std::vector<std::wstring> names;
  EXPECT_EQ(GetComMethodNames(storage, names), S_OK);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"GetAppInstanceData", L"StopUserApps", L"RescanPlugins"}));
  storage->Release();
  RunningAppChecker::KillTarnApp();

  struct Row {
    const char* name;
    const wchar_t* switches;
    StopAppsResult careful;
    const char* requests;
  };
  const Row rows[] = {
      {"lacks StopUserApps", L"--lacks=StopUserApps", StopFailed, "running\r\n"},
      {"lacks the rescan only", L"--lacks=RescanPlugins", StopAccepted, "running\r\nStopUserApps carefully\r\n"},
      {"undescribed", L"--undescribed", StopAccepted, "running\r\nStopUserApps carefully\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DWORD pid = StartApp(row.switches);
    EXPECT_EQ(DoStopUserApps(true), row.careful);
    if (row.careful == StopAccepted) {
      EXPECT_TRUE(Ends(pid));
    }
    EXPECT_EQ(Requests(), row.requests);
    RunningAppChecker::KillTarnApp();
  }

  // Without the rescan method nothing is asked; without the type information it is.
  const struct {
    const wchar_t* switches;
    const char* requests;
  } rescans[] = {{L"--lacks=RescanPlugins", "running\r\n"}, {L"--undescribed", "running\r\nRescanPlugins\r\n"}};
  for (const auto& rescan : rescans) {
    SCOPED_TRACE(std::string(rescan.requests));
    StartApp(rescan.switches);
    CallRescanPlugins();
    EXPECT_EQ(Requests(), rescan.requests);
    RunningAppChecker::KillTarnApp();
  }
}

}  // namespace
