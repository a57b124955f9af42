// Type information: the simplified one a server builds with CreateDispTypeInfo, read in its own
// process and through the proxy of an object in another, and the failures a reader meets; and
// what the same servers show of a local server's life: two of one class, a quit inside a call.
#include "process_support.h"
#include "winsim/oleauto.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using winsim::testing::FreshMachine;

namespace {

const wchar_t kDescribed[] = L"{7B1C9D20-4E5F-4A61-8B72-3C8D9EAF1B2C}";
const wchar_t kUndescribed[] = L"{7B1C9D21-4E5F-4A61-8B72-3C8D9EAF1B2C}";

std::wstring Take(BSTR text) {
  std::wstring s = text ? std::wstring(text, SysStringLen(text)) : L"<null>";
  SysFreeString(text);
  return s;
}

// What a reader learns of each function: "name#memid/invkind@vft(param:vt,...)->vt".
std::wstring Functions(ITypeInfo* info) {
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes))) return L"<no attributes>";
  std::wostringstream out;
  out << L"kind " << attributes->typekind << L":";
  for (UINT i = 0; i < attributes->cFuncs; ++i) {
    FUNCDESC* d = nullptr;
    if (FAILED(info->GetFuncDesc(i, &d))) {
      out << L" <unreadable>";
      continue;
    }
    BSTR names[4] = {};
    UINT count = 0;
    info->GetNames(d->memid, names, 4, &count);
    BSTR name = nullptr;
    info->GetDocumentation(d->memid, &name, nullptr, nullptr, nullptr);
    out << L" " << Take(name) << L"#" << d->memid << L"/" << d->invkind << L"@" << d->oVft / sizeof(void*) << L"(";
    for (SHORT p = 0; p < d->cParams; ++p)
      out << (p ? L"," : L"") << (p + 1u < count ? std::wstring(names[p + 1]) : L"?") << L":"
          << d->lprgelemdescParam[p].tdesc.vt;
    out << L")->" << d->elemdescFunc.tdesc.vt;
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    info->ReleaseFuncDesc(d);
  }
  info->ReleaseTypeAttr(attributes);
  return out.str();
}

const wchar_t kExpected[] = L"kind 3: Where#1/1@7()->8 Add#2/1@8(left:3,right:3)->3";

// The failures every reader of the interface's type information gets.
void ExpectFailures(ITypeInfo* info) {
  FUNCDESC* d = reinterpret_cast<FUNCDESC*>(1);
  EXPECT_EQ(info->GetFuncDesc(2, &d), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(info->GetFuncDesc(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(info->GetTypeAttr(nullptr), E_INVALIDARG);
  BSTR name = nullptr;
  EXPECT_EQ(info->GetDocumentation(99, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
  BSTR names[2] = {};
  UINT count = 7;
  EXPECT_EQ(info->GetNames(99, names, 2, &count), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(count, 0u);
  // Names are found without regard to case; an unknown one is MEMBERID_NIL.
  LPOLESTR lookup[] = {const_cast<LPOLESTR>(L"add"), const_cast<LPOLESTR>(L"RIGHT"), const_cast<LPOLESTR>(L"up")};
  MEMBERID ids[3] = {};
  EXPECT_EQ(DispGetIDsOfNames(info, lookup, 3, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], MEMBERID_NIL);
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Nope")};
  EXPECT_EQ(info->GetIDsOfNames(unknown, 1, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], MEMBERID_NIL);
  // GetNames stops at the room it is given.
  ASSERT_EQ(info->GetNames(2, names, 2, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Take(names[0]) + L" " + Take(names[1]), L"Add left");
}

IDispatch* Connect(const wchar_t* classText) {
  CLSID clsid;
  CLSIDFromString(classText, &clsid);
  for (int i = 0; i < 200; ++i) {
    IDispatch* object = nullptr;
    if (SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object))))
      return object;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// A server of the test child, ended with its last client.
struct Server {
  winsim::testing::Started started;
  Server(const wchar_t* classText, const wchar_t* mode) {
    winsim::testing::Start(started, std::wstring(L"C:\\Tools\\child.exe typeserver ") + classText + L" " + mode);
  }
  bool Ends() const { return WaitForSingleObject(started.pi.hProcess, 10000) == WAIT_OBJECT_0; }
  ~Server() {
    if (started.ok && WaitForSingleObject(started.pi.hProcess, 0) != WAIT_OBJECT_0)
      TerminateProcess(started.pi.hProcess, 1);
  }
};

}  // namespace

TEST(TypeInfo, TheTableOfMethodsReadsTheSameInItsProcessAndAcrossProcesses) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  // In process: a class whose one interface holds the functions.
  PARAMDATA addParams[] = {{const_cast<OLECHAR*>(L"left"), VT_I4}, {const_cast<OLECHAR*>(L"right"), VT_I4}};
  METHODDATA methods[] = {
      {const_cast<OLECHAR*>(L"Where"), nullptr, 1, 7, CC_STDCALL, 0, DISPATCH_METHOD, VT_BSTR},
      {const_cast<OLECHAR*>(L"Add"), addParams, 2, 8, CC_STDCALL, 2, DISPATCH_METHOD, VT_I4},
  };
  INTERFACEDATA data = {methods, 2};
  ITypeInfo* cls = nullptr;
  ASSERT_EQ(CreateDispTypeInfo(&data, 0, &cls), S_OK);
  EXPECT_EQ(Functions(cls), L"kind 5:");
  HREFTYPE reference = 0;
  ASSERT_EQ(cls->GetRefTypeOfImplType(0, &reference), S_OK);
  EXPECT_EQ(cls->GetRefTypeOfImplType(1, &reference), TYPE_E_ELEMENTNOTFOUND);
  ITypeInfo* local = nullptr;
  ASSERT_EQ(cls->GetRefTypeInfo(reference, &local), S_OK);
  cls->Release();

  // Across processes: the proxy's type information, fetched in one request.
  Server server(kDescribed, L"described");
  ASSERT_TRUE(server.started.ok);
  IDispatch* object = Connect(kDescribed);
  ASSERT_NE(object, nullptr);
  UINT count = 0;
  EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* remote = nullptr;
  ASSERT_EQ(object->GetTypeInfo(0, 0, &remote), S_OK);
  ASSERT_NE(remote, nullptr);
  ITypeInfo* second = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(object->GetTypeInfo(1, 0, &second), DISP_E_BADINDEX);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(object->GetTypeInfo(0, 0, nullptr), E_INVALIDARG);
  // What was fetched holds nothing of the server's: it ends with its one client, and the
  // proxy's type information still answers.
  object->Release();
  EXPECT_TRUE(server.Ends());

  const struct {
    const char* where;
    ITypeInfo* info;
  } readers[] = {{"in process", local}, {"across processes", remote}};
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.where);
    EXPECT_EQ(Functions(reader.info), kExpected);
    ExpectFailures(reader.info);
    reader.info->Release();
  }

  // Bad tables are refused.
  EXPECT_EQ(CreateDispTypeInfo(nullptr, 0, &cls), E_INVALIDARG);
  EXPECT_EQ(CreateDispTypeInfo(&data, 0, nullptr), E_INVALIDARG);
  CoUninitialize();
}

TEST(TypeInfo, AServerWhoseTypeInformationFailsGivesItsErrorToTheClient) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Server server(kUndescribed, L"undescribed");
  ASSERT_TRUE(server.started.ok);
  IDispatch* object = Connect(kUndescribed);
  ASSERT_NE(object, nullptr);
  UINT count = 7;
  EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(object->GetTypeInfo(0, 0, &info), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(info, nullptr);
  object->Release();
  EXPECT_TRUE(server.Ends());
  CoUninitialize();
}

// Two servers of one class: the one started last answers, and the first one's end, when its last
// client leaves, does not take the class away from the other.
TEST(LocalServer, AServerThatEndsLeavesTheClassToTheOneThatCameAfterIt) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto reachesSecond = [](IDispatch* object) {
    ITypeInfo* info = nullptr;
    const HRESULT hr = object->GetTypeInfo(0, 0, &info);
    if (info) info->Release();
    return hr == TYPE_E_CANTLOADLIBRARY;
  };
  Server first(kDescribed, L"described");
  ASSERT_TRUE(first.started.ok);
  IDispatch* ofFirst = Connect(kDescribed);
  ASSERT_NE(ofFirst, nullptr);
  ASSERT_FALSE(reachesSecond(ofFirst));

  Server second(kDescribed, L"undescribed");
  ASSERT_TRUE(second.started.ok);
  IDispatch* ofSecond = nullptr;
  for (int i = 0; i < 200 && !ofSecond; ++i) {
    IDispatch* object = Connect(kDescribed);
    if (object && reachesSecond(object)) {
      ofSecond = object;
    } else {
      if (object) object->Release();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_NE(ofSecond, nullptr);

  ofFirst->Release();
  EXPECT_TRUE(first.Ends());
  IDispatch* again = Connect(kDescribed);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(reachesSecond(again));
  again->Release();
  ofSecond->Release();
  EXPECT_TRUE(second.Ends());
  CoUninitialize();
}

// A server that quits in the call it answers (revoking its class and ending) still gives its
// client the answer.
TEST(LocalServer, AServerThatQuitsInACallStillAnswersIt) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Server server(kDescribed, L"undescribed");
    ASSERT_TRUE(server.started.ok);
    IDispatch* object = Connect(kDescribed);
    ASSERT_NE(object, nullptr);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Quit")};
    DISPID id = DISPID_UNKNOWN;
    ASSERT_EQ(object->GetIDsOfNames(IID_IUnknown, names, 1, 0, &id), S_OK);
    DISPPARAMS none{};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(object->Invoke(id, IID_IUnknown, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    object->Release();
    EXPECT_TRUE(server.Ends());
  }
  CoUninitialize();
}
