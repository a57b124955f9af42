// The registrar: registration scripts run as data against the registry, and type libraries
// registered as records.
#include "winsim/comserver.h"

#include "com/local_server.h"
#include "internal/com_object.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <nlohmann/json.hpp>

#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

const CLSID CLSID_Registrar = {0x44EC053A, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}};
const IID IID_IRegistrar = {0x44EC053B, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}};
const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// ---- scripts ----

struct Token {
  enum Kind { Word, Text, Open, Close, Equals, End } kind;
  std::wstring text;
};

std::vector<Token> Tokenize(const std::wstring& s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    wchar_t c = s[i];
    if (std::iswspace(c)) {
      ++i;
    } else if (c == L'{' && !(i + 37 < s.size() && s[i + 37] == L'}' && s[i + 9] == L'-')) {
      out.push_back({Token::Open, L""}), ++i;
    } else if (c == L'}') {
      out.push_back({Token::Close, L""}), ++i;
    } else if (c == L'=') {
      out.push_back({Token::Equals, L""}), ++i;
    } else if (c == L'\'') {
      std::wstring text;
      ++i;
      for (; i < s.size(); ++i) {
        if (s[i] == L'\'') {
          if (i + 1 < s.size() && s[i + 1] == L'\'') {
            text += L'\'', ++i;
            continue;
          }
          break;
        }
        text += s[i];
      }
      if (i >= s.size()) throw std::runtime_error("unterminated text");
      ++i;
      out.push_back({Token::Text, text});
    } else {
      // A word, or a braced GUID used as a key name.
      std::wstring word;
      if (c == L'{') {
        size_t close = s.find(L'}', i);
        if (close == std::wstring::npos) throw std::runtime_error("unterminated key name");
        word = s.substr(i, close - i + 1);
        i = close + 1;
      } else {
        while (i < s.size() && !std::iswspace(s[i]) && s[i] != L'=' && s[i] != L'{' && s[i] != L'}') word += s[i++];
      }
      out.push_back({Token::Word, word});
    }
  }
  out.push_back({Token::End, L""});
  return out;
}

struct Node {
  enum Flag { Plain, ForceRemove, NoRemove, Delete } flag = Plain;
  bool isValue = false;
  std::wstring name;
  bool hasData = false;
  wchar_t type = L's';
  std::wstring data;
  std::vector<Node> children;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  std::vector<std::pair<std::wstring, std::vector<Node>>> Roots() {
    std::vector<std::pair<std::wstring, std::vector<Node>>> roots;
    while (Peek().kind != Token::End) {
      std::wstring root = Expect(Token::Word).text;
      Expect(Token::Open);
      roots.push_back({root, Nodes()});
    }
    return roots;
  }

 private:
  const Token& Peek() const { return t_[at_]; }
  Token Expect(Token::Kind kind) {
    if (Peek().kind != kind) throw std::runtime_error("unexpected token");
    return t_[at_++];
  }
  static bool Is(const Token& token, const wchar_t* word) {
    if (token.kind != Token::Word || token.text.size() != std::wcslen(word)) return false;
    for (size_t i = 0; i < token.text.size(); ++i)
      if (std::towlower(token.text[i]) != std::towlower(word[i])) return false;
    return true;
  }

  std::vector<Node> Nodes() {
    std::vector<Node> nodes;
    while (Peek().kind != Token::Close) {
      if (Peek().kind == Token::End) throw std::runtime_error("missing }");
      nodes.push_back(One());
    }
    Expect(Token::Close);
    return nodes;
  }

  Node One() {
    Node n;
    if (Is(Peek(), L"ForceRemove")) n.flag = Node::ForceRemove, ++at_;
    else if (Is(Peek(), L"NoRemove")) n.flag = Node::NoRemove, ++at_;
    else if (Is(Peek(), L"Delete")) n.flag = Node::Delete, ++at_;
    if (Is(Peek(), L"val")) n.isValue = true, ++at_;
    n.name = Expect(Token::Word).text;
    if (Peek().kind == Token::Equals) {
      ++at_;
      std::wstring type = Expect(Token::Word).text;
      if (type.size() != 1) throw std::runtime_error("bad value type");
      n.type = static_cast<wchar_t>(std::towlower(type[0]));
      n.data = Expect(Token::Text).text;
      n.hasData = true;
    }
    if (!n.isValue && Peek().kind == Token::Open) {
      ++at_;
      n.children = Nodes();
    }
    return n;
  }

  std::vector<Token> t_;
  size_t at_ = 0;
};

HKEY RootKey(const std::wstring& name) {
  static const std::map<std::wstring, HKEY>& kRoots = *new const std::map<std::wstring, HKEY>{
      {L"HKCR", HKEY_CLASSES_ROOT},       {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {L"HKCU", HKEY_CURRENT_USER},       {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {L"HKLM", HKEY_LOCAL_MACHINE},      {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {L"HKU", HKEY_USERS},               {L"HKEY_USERS", HKEY_USERS}};
  std::wstring upper;
  for (wchar_t c : name) upper += static_cast<wchar_t>(std::towupper(c));
  auto it = kRoots.find(upper);
  if (it == kRoots.end()) throw std::runtime_error("unknown root");
  return it->second;
}

LONG SetData(HKEY key, const wchar_t* name, wchar_t type, const std::wstring& data) {
  switch (type) {
    case L's':
    case L'e':
      return RegSetValueExW(key, name, 0, type == L's' ? REG_SZ : REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    case L'd': {
      DWORD v = static_cast<DWORD>(std::wcstoul(data.c_str(), nullptr, 0));
      return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    case L'b': {
      std::vector<BYTE> bytes;
      for (size_t i = 0; i + 1 < data.size(); i += 2)
        bytes.push_back(static_cast<BYTE>(std::wcstoul(data.substr(i, 2).c_str(), nullptr, 16)));
      return RegSetValueExW(key, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    default: return ERROR_INVALID_DATA;
  }
}

LONG Register(HKEY parent, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.isValue) {
      if (LONG st = SetData(parent, n.name.c_str(), n.type, n.data)) return st;
      continue;
    }
    if (n.flag == Node::ForceRemove || n.flag == Node::Delete) {
      LONG st = RegDeleteTreeW(parent, n.name.c_str());
      if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
      if (n.flag == Node::Delete) continue;
    }
    HKEY key = nullptr;
    if (LONG st = RegCreateKeyExW(parent, n.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr))
      return st;
    LONG st = n.hasData ? SetData(key, nullptr, n.type, n.data) : ERROR_SUCCESS;
    if (st == ERROR_SUCCESS) st = Register(key, n.children);
    RegCloseKey(key);
    if (st) return st;
  }
  return ERROR_SUCCESS;
}

LONG Unregister(HKEY parent, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.isValue) {
      RegDeleteValueW(parent, n.name.c_str());
      continue;
    }
    if (n.flag == Node::NoRemove) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(parent, n.name.c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) continue;
      LONG st = Unregister(key, n.children);
      RegCloseKey(key);
      if (st) return st;
      continue;
    }
    LONG st = RegDeleteTreeW(parent, n.name.c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
  }
  return ERROR_SUCCESS;
}

std::wstring Replaced(const std::wstring& script, const std::map<std::wstring, std::wstring>& items) {
  std::wstring out;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != L'%') {
      out += script[i];
      continue;
    }
    size_t close = script.find(L'%', i + 1);
    if (close == std::wstring::npos) throw std::runtime_error("unterminated replacement");
    std::wstring name = script.substr(i + 1, close - i - 1);
    if (name.empty()) {
      out += L'%';
    } else {
      auto it = items.find(name);
      if (it == items.end()) throw std::runtime_error("unknown replacement");
      out += it->second;
    }
    i = close;
  }
  return out;
}

class Registrar : public winsim::detail::ComObject<IRegistrar> {
 public:
  HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR key, LPCOLESTR item) override {
    if (!key || !item) return E_INVALIDARG;
    items_[key] = item;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ClearReplacements() override {
    items_.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ResourceRegisterSz(LPCOLESTR file, LPCOLESTR id, LPCOLESTR type) override {
    std::wstring script;
    if (HRESULT hr = LoadScript(file, id, type, &script); FAILED(hr)) return hr;
    return Run(script, true);
  }
  HRESULT STDMETHODCALLTYPE ResourceUnregisterSz(LPCOLESTR file, LPCOLESTR id, LPCOLESTR type) override {
    std::wstring script;
    if (HRESULT hr = LoadScript(file, id, type, &script); FAILED(hr)) return hr;
    return Run(script, false);
  }
  HRESULT STDMETHODCALLTYPE StringRegister(LPCOLESTR script) override { return script ? Run(script, true) : E_INVALIDARG; }
  HRESULT STDMETHODCALLTYPE StringUnregister(LPCOLESTR script) override {
    return script ? Run(script, false) : E_INVALIDARG;
  }

 protected:
  const IID& InterfaceId() const override { return IID_IRegistrar; }

 private:
  HRESULT LoadScript(LPCOLESTR file, LPCOLESTR id, LPCOLESTR type, std::wstring* script) {
    HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    HRESULT hr = S_OK;
    if (HRSRC found = FindResourceW(module, id, type)) {
      const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
      *script = winsim::FromUtf8(std::string(bytes, SizeofResource(module, found)));
    } else {
      hr = HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    FreeLibrary(module);
    return hr;
  }

  HRESULT Run(const std::wstring& script, bool doRegister) {
    try {
      // Replacements go into the texts and names as they are: a quote in a path stays a quote.
      std::vector<Token> tokens = Tokenize(script);
      for (auto& t : tokens)
        if (t.kind == Token::Word || t.kind == Token::Text) t.text = Replaced(t.text, items_);
      for (const auto& root : Parser(tokens).Roots()) {
        HKEY key = RootKey(root.first);
        LONG st = doRegister ? Register(key, root.second) : Unregister(key, root.second);
        if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(st);
      }
    } catch (const std::exception&) {
      return DISP_E_EXCEPTION;
    }
    return S_OK;
  }

  std::map<std::wstring, std::wstring> items_;
};

// ---- type libraries ----

bool SameText(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

std::wstring GuidText(REFGUID g) {
  LPOLESTR text = nullptr;
  StringFromCLSID(g, &text);
  std::wstring out = text ? text : L"";
  CoTaskMemFree(text);
  return out;
}

class TypeLibrary : public winsim::detail::ComObject<ITypeLib> {
 public:
  explicit TypeLibrary(nlohmann::json record) : record_(std::move(record)) {}

  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) override {
    if (!attr) return E_INVALIDARG;
    auto* a = new TLIBATTR{};
    CLSIDFromString(winsim::FromUtf8(record_.value("guid", "")).c_str(), &a->guid);
    a->syskind = SYS_WIN32;
    std::string version = record_.value("version", "1.0");
    a->wMajorVerNum = static_cast<WORD>(std::stoul(version));
    a->wMinorVerNum = static_cast<WORD>(std::stoul(version.substr(version.find('.') + 1)));
    *attr = a;
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }
  HRESULT STDMETHODCALLTYPE FindDispId(LPCOLESTR method, DISPID* id) override {
    if (!method || !id) return E_INVALIDARG;
    std::string name = winsim::ToUtf8(method);
    for (const auto& i : record_.value("interfaces", nlohmann::json::array()))
      for (const auto& m : i.value("methods", nlohmann::json::array()))
        if (m.value("name", "") == name) {
          *id = m.value("dispid", DISPID_UNKNOWN);
          return S_OK;
        }
    return DISP_E_UNKNOWNNAME;
  }

  const nlohmann::json& Record() const { return record_; }

 protected:
  const IID& InterfaceId() const override { return IID_ITypeLib; }

 private:
  nlohmann::json record_;
};

LONG SetString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  return RegSetKeyValueW(root, key.c_str(), name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

const wchar_t kOleAutomationProxy[] = L"{00020424-0000-0000-C000-000000000046}";

HRESULT RegisterIn(HKEY root, const std::wstring& prefix, ITypeLib* library, LPCOLESTR path, LPCOLESTR helpDir) {
  auto* lib = dynamic_cast<TypeLibrary*>(library);
  if (!lib || !path) return E_INVALIDARG;
  const auto& r = lib->Record();
  std::wstring libId = winsim::FromUtf8(r.value("guid", ""));
  std::wstring version = winsim::FromUtf8(r.value("version", "1.0"));
  std::wstring base = prefix + L"TypeLib\\" + libId + L"\\" + version;
  LONG st = SetString(root, base, nullptr, winsim::FromUtf8(r.value("name", "")));
  if (!st) st = SetString(root, base + L"\\0\\win32", nullptr, path);
  if (!st) st = SetString(root, base + L"\\FLAGS", nullptr, L"0");
  if (!st) st = SetString(root, base + L"\\HELPDIR", nullptr, helpDir ? helpDir : L"");
  for (const auto& i : r.value("interfaces", nlohmann::json::array())) {
    if (st) break;
    std::wstring key = prefix + L"Interface\\" + winsim::FromUtf8(i.value("iid", ""));
    st = SetString(root, key, nullptr, winsim::FromUtf8(i.value("name", "")));
    if (!st) st = SetString(root, key + L"\\ProxyStubClsid32", nullptr, kOleAutomationProxy);
    if (!st) st = SetString(root, key + L"\\TypeLib", nullptr, libId);
    if (!st) st = SetString(root, key + L"\\TypeLib", L"Version", version);
  }
  return st ? HRESULT_FROM_WIN32(st) : S_OK;
}

HRESULT UnregisterIn(HKEY root, const std::wstring& prefix, REFGUID libId, WORD major, WORD minor) {
  std::wstring lib = GuidText(libId);
  std::wstring version = std::to_wstring(major) + L"." + std::to_wstring(minor);
  std::wstring base = prefix + L"TypeLib\\" + lib;
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, (base + L"\\" + version).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return TYPE_E_REGISTRYACCESS;
  RegCloseKey(h);
  // The interfaces that name this library go with it.
  HKEY interfaces = nullptr;
  if (RegOpenKeyExW(root, (prefix + L"Interface").c_str(), 0, KEY_READ | KEY_WRITE, &interfaces) == ERROR_SUCCESS) {
    std::vector<std::wstring> owned;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD chars = 256;
      if (RegEnumKeyExW(interfaces, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      wchar_t value[64] = {0};
      DWORD size = sizeof value - sizeof(wchar_t);
      if (RegGetValueW(interfaces, (std::wstring(name) + L"\\TypeLib").c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value,
                       &size) == ERROR_SUCCESS &&
          SameText(value, lib))
        owned.push_back(name);
    }
    for (const auto& o : owned) RegDeleteTreeW(interfaces, o.c_str());
    RegCloseKey(interfaces);
  }
  RegDeleteTreeW(root, (base + L"\\" + version).c_str());
  // The library's key goes when no other version is left under it.
  HKEY rest = nullptr;
  if (RegOpenKeyExW(root, base.c_str(), 0, KEY_READ, &rest) == ERROR_SUCCESS) {
    DWORD subKeys = 0;
    RegQueryInfoKeyW(rest, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(rest);
    if (subKeys == 0) RegDeleteTreeW(root, base.c_str());
  }
  return S_OK;
}

}  // namespace

namespace winsim::detail {

HRESULT CreateRegistrar(REFIID iid, void** object) {
  auto* r = new Registrar;
  HRESULT hr = r->QueryInterface(iid, object);
  r->Release();
  return hr;
}

}  // namespace winsim::detail

HRESULT LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** library) {
  if (!file || !library) return E_INVALIDARG;
  *library = nullptr;
  std::wstring path = file;
  WORD id = 1;
  size_t slash = path.rfind(L'\\');
  if (slash != std::wstring::npos && slash + 1 < path.size() &&
      path.find_first_not_of(L"0123456789", slash + 1) == std::wstring::npos) {
    id = static_cast<WORD>(std::stoul(path.substr(slash + 1)));
    path.erase(slash);
  }
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  HRESULT hr = TYPE_E_CANTLOADLIBRARY;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"TYPELIB")) {
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    try {
      *library = new TypeLibrary(nlohmann::json::parse(std::string(bytes, SizeofResource(module, found))));
      hr = S_OK;
    } catch (const std::exception&) {
    }
  }
  FreeLibrary(module);
  if (SUCCEEDED(hr) && kind == REGKIND_REGISTER) {
    hr = RegisterTypeLib(*library, path.c_str(), nullptr);
    if (FAILED(hr)) {
      (*library)->Release();
      *library = nullptr;
    }
  }
  return hr;
}

HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  return RegisterIn(HKEY_CLASSES_ROOT, L"", library, fullPath, helpDir);
}

HRESULT UnRegisterTypeLib(REFGUID libId, WORD major, WORD minor, LCID, SYSKIND) {
  return UnregisterIn(HKEY_CLASSES_ROOT, L"", libId, major, minor);
}

HRESULT RegisterTypeLibForUser(ITypeLib* library, OLECHAR* fullPath, OLECHAR* helpDir) {
  return RegisterIn(HKEY_CURRENT_USER, L"Software\\Classes\\", library, fullPath, helpDir);
}

HRESULT UnRegisterTypeLibForUser(REFGUID libId, WORD major, WORD minor, LCID, SYSKIND) {
  return UnregisterIn(HKEY_CURRENT_USER, L"Software\\Classes\\", libId, major, minor);
}
