// winsim com call: a client of a local COM server, as an installed application is one.
#include "commands.h"

#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <cstdio>
#include <string>

namespace {

int ComUsage() {
  std::fprintf(stderr,
               "usage: winsim com call [--reg:32|--reg:64] {CLSID} METHOD [ARG] [METHOD [ARG]]...\n"
               "  creates the class (the running server's, or its LocalServer32 started with -Embedding),\n"
               "  calls each method through IDispatch and prints its HRESULT in hex, one a line;\n"
               "  ARG is s:TEXT (BSTR), i:N (VT_I4) or - for none\n");
  return 2;
}

bool ToArgument(const std::string& word, VARIANT* v, bool* none) {
  VariantInit(v);
  *none = word == "-";
  if (*none) return true;
  if (word.rfind("s:", 0) == 0) {
    std::wstring text = winsim::FromUtf8(word.substr(2));
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(text.c_str());
    return true;
  }
  if (word.rfind("i:", 0) == 0) {
    v->vt = VT_I4;
    v->lVal = static_cast<LONG>(std::stol(word.substr(2), nullptr, 0));
    return true;
  }
  return false;
}

}  // namespace

int ComCommand(const Args& args) {
  if (args.size() < 3 || args[0] != "call") return ComUsage();
  size_t at = 1;
  DWORD context = CLSCTX_LOCAL_SERVER;
  if (args[at] == "--reg:32") context |= CLSCTX_ACTIVATE_32_BIT_SERVER, ++at;
  else if (args[at] == "--reg:64") context |= CLSCTX_ACTIVATE_64_BIT_SERVER, ++at;
  if (at >= args.size()) return ComUsage();
  CLSID clsid;
  if (FAILED(CLSIDFromString(winsim::FromUtf8(args[at]).c_str(), &clsid))) return ComUsage();
  ++at;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IDispatch* object = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, context, IID_IDispatch, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) {
    std::printf("create 0x%08X\n", static_cast<unsigned>(hr));
    CoUninitialize();
    return 1;
  }
  int code = 0;
  while (at < args.size()) {
    std::wstring name = winsim::FromUtf8(args[at++]);
    VARIANT arg;
    VariantInit(&arg);
    bool none = true;
    if (at < args.size() && !ToArgument(args[at], &arg, &none)) return ComUsage();
    if (at < args.size()) ++at;
    LPOLESTR names[] = {name.data()};
    DISPID id = DISPID_UNKNOWN;
    hr = object->GetIDsOfNames(IID_IUnknown, names, 1, 0, &id);
    if (SUCCEEDED(hr)) {
      DISPPARAMS params = {none ? nullptr : &arg, nullptr, none ? 0u : 1u, 0};
      VARIANT result;
      VariantInit(&result);
      hr = object->Invoke(id, IID_IUnknown, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
      VariantClear(&result);
    }
    VariantClear(&arg);
    std::printf("%s 0x%08X\n", winsim::ToUtf8(name).c_str(), static_cast<unsigned>(hr));
    std::fflush(stdout);
    if (FAILED(hr)) code = 1;
  }
  object->Release();
  CoUninitialize();
  return code;
}
