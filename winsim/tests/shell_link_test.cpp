#include "fresh_machine.h"
#include "winsim/com.h"
#include "winsim/shellapi.h"
#include "winsim/shlink.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

using winsim::testing::FreshMachine;

namespace {

struct Apartment {
  Apartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~Apartment() { CoUninitialize(); }
};

template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** out() { return reinterpret_cast<void**>(&p); }
};

void WriteFileText(const std::wstring& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

// What the independent reader of shortcut files prints for a file of the machine.
std::string LnkInfo(const FreshMachine& machine, const std::wstring& link) {
  std::string command = "lnkinfo '" + machine.Host(link) + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 512> buffer;
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

std::wstring Field(IShellLinkW* link, HRESULT (IShellLinkW::*get)(LPWSTR, int)) {
  wchar_t text[MAX_PATH] = L"?";
  EXPECT_EQ((link->*get)(text, MAX_PATH), S_OK);
  return text;
}

TEST(ShellLink, SavedLinkReadsBackHereAndInTheIndependentReader) {
  FreshMachine machine;
  Apartment apartment;
  const std::wstring folder = L"C:\\Program Files\\Tarn Demo";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring target = folder + L"\\demo.exe";
  WriteFileText(target, "MZ program");
  const std::wstring linkPath = L"C:\\Users\\Public\\Desktop\\Tarn Demo.lnk";
  {
    Ref<IShellLinkW> link;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out()), S_OK);
    Ref<IPersistFile> file;
    ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.out()), S_OK);
    EXPECT_EQ(link->SetArguments(L"/open \"a b.pdf\""), S_OK);
    EXPECT_EQ(link->SetPath(target.c_str()), S_OK);
    EXPECT_EQ(link->SetDescription(L"Demo r\u00e9sum\u00e9 viewer"), S_OK);
    EXPECT_EQ(link->SetWorkingDirectory(folder.c_str()), S_OK);
    EXPECT_EQ(link->SetIconLocation(target.c_str(), 2), S_OK);
    ASSERT_EQ(file->Save(linkPath.c_str(), TRUE), S_OK);
    EXPECT_EQ(file->IsDirty(), S_FALSE);
  }

  std::string info = LnkInfo(machine, linkPath);
  EXPECT_NE(info.find("Local path\t\t\t: C:\\Program Files\\Tarn Demo\\demo.exe"), std::string::npos) << info;
  EXPECT_NE(info.find("Description\t\t\t: Demo r\xc3\xa9sum\xc3\xa9 viewer"), std::string::npos) << info;
  EXPECT_NE(info.find("Working directory\t\t: C:\\Program Files\\Tarn Demo"), std::string::npos) << info;
  EXPECT_NE(info.find("Command line arguments\t\t: /open \"a b.pdf\""), std::string::npos) << info;
  EXPECT_NE(info.find("Icon location\t\t\t: C:\\Program Files\\Tarn Demo\\demo.exe"), std::string::npos) << info;
  EXPECT_NE(info.find("File size\t\t\t: 10 bytes"), std::string::npos) << info;

  Ref<IShellLinkW> again;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, again.out()), S_OK);
  Ref<IPersistFile> file;
  ASSERT_EQ(again->QueryInterface(IID_IPersistFile, file.out()), S_OK);
  ASSERT_EQ(file->Load(linkPath.c_str(), STGM_READ), S_OK);
  wchar_t path[MAX_PATH];
  ASSERT_EQ(again->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH), S_OK);
  EXPECT_EQ(std::wstring(path), target);
  EXPECT_EQ(Field(again.p, &IShellLinkW::GetArguments), L"/open \"a b.pdf\"");
  EXPECT_EQ(Field(again.p, &IShellLinkW::GetDescription), L"Demo r\u00e9sum\u00e9 viewer");
  EXPECT_EQ(Field(again.p, &IShellLinkW::GetWorkingDirectory), folder);
  int icon = -1;
  ASSERT_EQ(again->GetIconLocation(path, MAX_PATH, &icon), S_OK);
  EXPECT_EQ(std::wstring(path), target);
  EXPECT_EQ(icon, 2);
}

TEST(ShellLink, RefusesWhatIsNoLinkAndFoldersThatAreMissing) {
  FreshMachine machine;
  Apartment apartment;
  Ref<IShellLinkW> link;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out()), S_OK);
  Ref<IPersistFile> file;
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.out()), S_OK);
  // Only a local link to a file in-process; no other context serves the class.
  Ref<IShellLinkW> remote;
  EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellLinkW, remote.out()),
            REGDB_E_CLASSNOTREG);

  EXPECT_EQ(link->SetPath(L"C:\\Nowhere\\app.exe"), S_FALSE);  // kept, but not there
  EXPECT_EQ(file->Save(L"C:\\No such folder\\app.lnk", TRUE), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));

  WriteFileText(L"C:\\Users\\Public\\Desktop\\not a link.lnk", "plain text, long enough to hold a header.........."
                                                               "..............................");
  WriteFileText(L"C:\\Users\\Public\\Desktop\\cut.lnk", std::string("\x4c\0\0\0\x01\x14\x02\0", 8));
  for (const wchar_t* bad : {L"C:\\Users\\Public\\Desktop\\not a link.lnk", L"C:\\Users\\Public\\Desktop\\cut.lnk"})
    EXPECT_EQ(file->Load(bad, STGM_READ), E_FAIL) << winsim::ToUtf8(bad);
  EXPECT_EQ(file->Load(L"C:\\Users\\Public\\Desktop\\absent.lnk", STGM_READ), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  wchar_t path[MAX_PATH];
  EXPECT_EQ(link->GetPath(path, MAX_PATH, nullptr, 0), S_OK);  // a failed load keeps the object
  EXPECT_EQ(std::wstring(path), L"C:\\Nowhere\\app.exe");
}

TEST(ShellFolders, ANewMachineHasTheDesktopStartMenuAndQuickLaunchFolders) {
  FreshMachine machine;
  for (int csidl : {CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS,
                    CSIDL_APPDATA}) {
    wchar_t path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << csidl;
    EXPECT_TRUE(PathIsDirectoryW(path)) << winsim::ToUtf8(path);
  }
  wchar_t appData[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData), S_OK);
  EXPECT_TRUE(PathIsDirectoryW((std::wstring(appData) + L"\\Microsoft\\Internet Explorer\\Quick Launch").c_str()));
}

TEST(ShellNotify, AnnouncedChangesAreRecordedInTheMachine) {
  FreshMachine machine;
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_FLUSHNOWAIT, nullptr, nullptr);
  auto log = winsim::ShellExecuteLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].value("kind", ""), "notify");
  EXPECT_EQ(log[0].value("event", 0u), static_cast<uint32_t>(SHCNE_ASSOCCHANGED));
  EXPECT_EQ(log[0].value("flags", 0u), static_cast<uint32_t>(SHCNF_FLUSHNOWAIT));
}

}  // namespace
