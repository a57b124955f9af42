// Small readers over the kit's receiver callbacks, for tests of the HTML kit.
#pragma once

#include "winsim/sciter_host.h"
#include "winsim/strings.h"

#include <map>
#include <string>
#include <vector>

namespace sciter_test {

using winsim::sciter::DocumentPtr;

// Files served by URL; every request is recorded.
struct Files {
  std::map<std::wstring, std::string> files;
  std::vector<std::wstring> requests;
  winsim::sciter::Loader Loader() {
    return [this](const std::wstring& url) -> std::optional<std::string> {
      requests.push_back(url);
      auto it = files.find(url);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

inline DocumentPtr Load(const std::string& html, winsim::sciter::Loader loader = nullptr) {
  return winsim::sciter::LoadDocument(html, L"app://base/ui/page.htm", std::move(loader));
}

inline HELEMENT Root(const DocumentPtr& doc) {
  HELEMENT he = nullptr;
  winsim::sciter::GetRootElement(doc, &he);
  return he;
}

inline std::vector<HELEMENT> Select(HELEMENT he, const char* css, SCDOM_RESULT* result = nullptr) {
  std::vector<HELEMENT> out;
  SCDOM_RESULT r = SciterSelectElements(
      he, css,
      [](HELEMENT e, LPVOID p) -> BOOL {
        static_cast<std::vector<HELEMENT>*>(p)->push_back(e);
        return FALSE;
      },
      &out);
  if (result) *result = r;
  return out;
}

inline HELEMENT One(const DocumentPtr& doc, const char* css) {
  auto v = Select(Root(doc), css);
  return v.empty() ? nullptr : v[0];
}

inline std::string Html(HELEMENT he, bool outer = true) {
  std::string out;
  SciterGetElementHtmlCB(
      he, outer, [](LPCBYTE b, UINT n, LPVOID p) { static_cast<std::string*>(p)->assign(reinterpret_cast<const char*>(b), n); },
      &out);
  return out;
}

inline void ReceiveWide(LPCWSTR s, UINT n, LPVOID p) { static_cast<std::wstring*>(p)->assign(s, n); }

inline std::wstring Text(HELEMENT he) {
  std::wstring out;
  SciterGetElementTextCB(he, ReceiveWide, &out);
  return out;
}

inline std::wstring Attr(HELEMENT he, const char* name) {
  std::wstring out;
  SciterGetAttributeByNameCB(he, name, ReceiveWide, &out);
  return out;
}

inline std::string Id(HELEMENT he) { return winsim::ToUtf8(Attr(he, "id")); }

inline std::vector<std::string> Ids(const std::vector<HELEMENT>& v) {
  std::vector<std::string> out;
  for (HELEMENT e : v) out.push_back(Id(e));
  return out;
}

inline UINT State(HELEMENT he) {
  UINT s = 0;
  SciterGetElementState(he, &s);
  return s;
}

// The element's value as text (ValueToString), and its type.
inline std::wstring ValueText(HELEMENT he, UINT* type = nullptr) {
  VALUE v;
  ValueInit(&v);
  SciterGetValue(he, &v);
  if (type) *type = v.t;
  ValueToString(&v, CVT_SIMPLE);
  LPCWSTR chars = nullptr;
  UINT n = 0;
  std::wstring out;
  if (ValueStringData(&v, &chars, &n) == HV_OK) out.assign(chars, n);
  ValueClear(&v);
  return out;
}

inline SCDOM_RESULT SetValueText(HELEMENT he, const std::wstring& text) {
  VALUE v;
  ValueInit(&v);
  ValueStringDataSet(&v, text.c_str(), static_cast<UINT>(text.size()), UT_STRING_STRING);
  SCDOM_RESULT r = SciterSetValue(he, &v);
  ValueClear(&v);
  return r;
}

inline SCDOM_RESULT SetValueBool(HELEMENT he, bool on) {
  VALUE v;
  ValueInit(&v);
  ValueIntDataSet(&v, on, T_BOOL, 0);
  return SciterSetValue(he, &v);
}

}  // namespace sciter_test
