// winsim reg query|add|delete: reg.exe's syntax, output and exit codes. A 64-bit program, as reg.exe.
#include "commands.h"

#include "winsim/registry.h"
#include "winsim/strings.h"

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <optional>
#include <vector>

namespace {

const char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.\n";
const char kDone[] = "The operation completed successfully.\n";

struct Options {
  std::wstring key;  // as typed, without the root
  HKEY root = nullptr;
  std::wstring rootName;  // long form: HKEY_LOCAL_MACHINE
  std::optional<std::wstring> value;  // /v name, or "" for /ve
  bool allValues = false;             // /va
  std::optional<std::wstring> type;
  std::optional<std::wstring> data;
  std::wstring separator = L"\\0";
  bool recurse = false;
  REGSAM view = 0;
};

std::wstring Upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

void Out(const std::wstring& text) { std::fputs(winsim::ToUtf8(text).c_str(), stdout); }

int Fail(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  return 1;
}

int Syntax(const char* op) {
  return Fail(std::string("ERROR: Invalid syntax.\nType \"REG ") + op + " /?\" for usage.\n");
}

int StatusError(LONG status) {
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return Fail(kNotFound);
  if (status == ERROR_ACCESS_DENIED) return Fail("ERROR: Access is denied.\n");
  return Fail("ERROR: The registry operation failed (status " + std::to_string(status) + ").\n");
}

bool ParseKey(const std::wstring& full, Options& o) {
  std::wstring path = full;
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  size_t slash = path.find(L'\\');
  std::wstring root = Upper(path.substr(0, slash));
  o.key = slash == std::wstring::npos ? L"" : path.substr(slash + 1);
  struct Root {
    const wchar_t* shortName;
    const wchar_t* longName;
    HKEY key;
  };
  static const Root kRoots[] = {{L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                                {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                                {L"HKU", L"HKEY_USERS", HKEY_USERS},
                                {L"HKCC", L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}};
  for (const auto& r : kRoots) {
    if (root == r.shortName || root == r.longName) {
      o.root = r.key;
      o.rootName = r.longName;
      return true;
    }
  }
  return false;
}

// Parses "KeyName [switches]"; which switches an operation takes is in allowed.
int Parse(const Args& args, const char* op, const std::vector<std::string>& allowed, Options& o) {
  if (args.empty()) return Syntax(op);
  if (!ParseKey(winsim::FromUtf8(args[0]), o))
    return Fail(std::string("ERROR: Invalid key name.\nType \"REG ") + op + " /?\" for usage.\n");
  auto takes = [&](const std::string& s) {
    for (const auto& a : allowed)
      if (a == s) return true;
    return false;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return Syntax(op);
    std::string sw = "/" + a.substr(1);
    for (auto& c : sw) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!takes(sw)) return Syntax(op);
    auto next = [&](std::optional<std::wstring>& into) {
      if (i + 1 >= args.size() || into) return false;
      into = winsim::FromUtf8(args[++i]);
      return true;
    };
    if (sw == "/v") {
      if (o.value || !next(o.value)) return Syntax(op);
    } else if (sw == "/ve") {
      if (o.value) return Syntax(op);
      o.value = L"";
    } else if (sw == "/va") {
      o.allValues = true;
    } else if (sw == "/t") {
      if (!next(o.type)) return Syntax(op);
    } else if (sw == "/d") {
      if (!next(o.data)) return Syntax(op);
    } else if (sw == "/s") {
      if (std::string(op) == "ADD") {
        std::optional<std::wstring> sep;
        if (!next(sep) || sep->size() != 1) return Syntax(op);
        o.separator = *sep;
      } else {
        o.recurse = true;
      }
    } else if (sw == "/f") {
    } else if (sw == "/reg:32") {
      if (o.view) return Syntax(op);
      o.view = KEY_WOW64_32KEY;
    } else if (sw == "/reg:64") {
      if (o.view) return Syntax(op);
      o.view = KEY_WOW64_64KEY;
    }
  }
  if (o.allValues && o.value) return Syntax(op);
  return 0;
}

std::wstring TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return L"REG_NONE";
    case REG_SZ: return L"REG_SZ";
    case REG_EXPAND_SZ: return L"REG_EXPAND_SZ";
    case REG_BINARY: return L"REG_BINARY";
    case REG_DWORD: return L"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return L"REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return L"REG_LINK";
    case REG_MULTI_SZ: return L"REG_MULTI_SZ";
    case REG_QWORD: return L"REG_QWORD";
    default: return L"REG_UNKNOWN";
  }
}

std::wstring Hex(const std::vector<BYTE>& bytes) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring out;
  for (BYTE b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::wstring Number(unsigned long long v) {
  wchar_t buf[32];
  std::swprintf(buf, 32, L"0x%llx", v);
  return buf;
}

std::wstring Display(DWORD type, const std::vector<BYTE>& bytes) {
  auto text = [&] {
    std::wstring w(bytes.size() / sizeof(wchar_t), L'\0');
    if (!w.empty()) std::memcpy(&w[0], bytes.data(), w.size() * sizeof(wchar_t));
    return w;
  };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::wstring w = text();
      return w.substr(0, w.find(L'\0'));
    }
    case REG_MULTI_SZ: {
      std::wstring w = text(), out;
      while (!w.empty() && w.back() == L'\0') w.pop_back();
      for (wchar_t c : w) out += c ? std::wstring(1, c) : std::wstring(L"\\0");
      return out;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      if (bytes.size() == 4) {
        DWORD v = type == REG_DWORD ? (bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24)
                                    : (bytes[3] | bytes[2] << 8 | bytes[1] << 16 | static_cast<DWORD>(bytes[0]) << 24);
        return Number(v);
      }
      return Hex(bytes);
    case REG_QWORD:
      if (bytes.size() == 8) {
        unsigned long long v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | bytes[i];
        return Number(v);
      }
      return Hex(bytes);
    default:
      return Hex(bytes);
  }
}

std::wstring ValueLine(const std::wstring& name, DWORD type, const std::vector<BYTE>& bytes) {
  return L"    " + (name.empty() ? std::wstring(L"(Default)") : name) + L"    " + TypeName(type) + L"    " +
         Display(type, bytes) + L"\n";
}

LONG ReadValue(HKEY key, const std::wstring& name, DWORD* type, std::vector<BYTE>* bytes) {
  for (;;) {
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    bytes->assign(size, 0);
    rc = RegQueryValueExW(key, name.c_str(), nullptr, type, bytes->data(), &size);
    if (rc == ERROR_MORE_DATA) continue;  // it grew meanwhile
    bytes->resize(size);
    return rc;
  }
}

std::vector<std::wstring> SubkeyNames(HKEY key) {
  std::vector<std::wstring> out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, chars);
  }
  return out;
}

struct NamedValue {
  std::wstring name;
  DWORD type;
  std::vector<BYTE> bytes;
};

std::vector<NamedValue> Values(HKEY key) {
  std::vector<NamedValue> out;
  for (DWORD i = 0;; ++i) {
    std::vector<wchar_t> name(16384);
    DWORD chars = static_cast<DWORD>(name.size());
    DWORD type = 0, size = 0;
    if (RegEnumValueW(key, i, name.data(), &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    NamedValue v{std::wstring(name.data(), chars), type, {}};
    if (ReadValue(key, v.name, &v.type, &v.bytes) == ERROR_SUCCESS) out.push_back(std::move(v));
  }
  return out;
}

std::wstring Join(const std::wstring& root, const std::wstring& key) { return key.empty() ? root : root + L"\\" + key; }

// /s: each key's name and values, then its subkeys; with a value name, only the keys holding it.
void Search(HKEY key, const std::wstring& shown, const Options& o, int* matches) {
  if (o.value) {
    DWORD type = 0;
    std::vector<BYTE> bytes;
    if (ReadValue(key, *o.value, &type, &bytes) == ERROR_SUCCESS) {
      Out(shown + L"\n" + ValueLine(*o.value, type, bytes) + L"\n");
      ++*matches;
    }
  } else {
    auto values = Values(key);
    Out(shown + L"\n");
    for (const auto& v : values) Out(ValueLine(v.name, v.type, v.bytes));
    if (!values.empty()) Out(L"\n");
  }
  for (const auto& name : SubkeyNames(key)) {
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ | o.view, &child) != ERROR_SUCCESS) continue;
    Search(child, shown + L"\\" + name, o, matches);
    RegCloseKey(child);
  }
}

int Query(const Args& args) {
  Options o;
  if (int rc = Parse(args, "QUERY", {"/v", "/ve", "/s", "/reg:32", "/reg:64"}, o)) return rc;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(o.root, o.key.c_str(), 0, KEY_READ | o.view, &key);
  if (rc != ERROR_SUCCESS) return StatusError(rc);
  std::wstring shown = Join(o.rootName, o.key);
  int exitCode = 0;
  if (o.recurse) {
    int matches = 0;
    Out(L"\n");
    Search(key, shown, o, &matches);
    if (o.value) {
      Out(L"End of search: " + std::to_wstring(matches) + L" match(es) found.\n");
      if (!matches) exitCode = 1;
    }
  } else if (o.value) {
    DWORD type = 0;
    std::vector<BYTE> bytes;
    rc = ReadValue(key, *o.value, &type, &bytes);
    if (rc == ERROR_FILE_NOT_FOUND && o.value->empty()) {
      Out(L"\n" + shown + L"\n    (Default)    REG_SZ    (value not set)\n\n");
    } else if (rc != ERROR_SUCCESS) {
      exitCode = StatusError(rc);
    } else {
      Out(L"\n" + shown + L"\n" + ValueLine(*o.value, type, bytes) + L"\n");
    }
  } else {
    auto values = Values(key);
    Out(L"\n");
    if (!values.empty()) {
      Out(shown + L"\n");
      for (const auto& v : values) Out(ValueLine(v.name, v.type, v.bytes));
      Out(L"\n");
    }
    for (const auto& name : SubkeyNames(key)) Out(shown + L"\\" + name + L"\n");
  }
  RegCloseKey(key);
  return exitCode;
}

bool ParseNumber(const std::wstring& text, unsigned long long max, unsigned long long* out) {
  if (text.empty()) return false;
  int base = 10;
  size_t i = 0;
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    i = 2;
  }
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    wchar_t c = text[i];
    int d = c >= L'0' && c <= L'9' ? c - L'0' : base == 16 && std::iswxdigit(c) ? (std::towlower(c) - L'a' + 10) : -1;
    if (d < 0) return false;
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

// The bytes RegSetValueExW takes for /t and /d.
bool EncodeData(const std::wstring& type, const std::wstring& data, const std::wstring& separator, DWORD* regType,
                std::vector<BYTE>* bytes) {
  auto wide = [&](const std::wstring& w) {
    bytes->resize(w.size() * sizeof(wchar_t));
    if (!w.empty()) std::memcpy(bytes->data(), w.data(), bytes->size());
  };
  std::wstring t = Upper(type);
  if (t == L"REG_SZ" || t == L"REG_EXPAND_SZ") {
    *regType = t == L"REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    wide(data + L'\0');
  } else if (t == L"REG_MULTI_SZ") {
    *regType = REG_MULTI_SZ;
    std::vector<std::wstring> parts;
    if (!data.empty()) {
      size_t i = 0;
      for (;;) {
        size_t j = data.find(separator, i);
        parts.push_back(data.substr(i, j == std::wstring::npos ? std::wstring::npos : j - i));
        if (j == std::wstring::npos) break;
        i = j + separator.size();
      }
    }
    for (const auto& p : parts)
      if (p.empty()) return false;  // reg.exe refuses empty strings inside the list
    wide(winsim::MultiSzData(parts));
  } else if (t == L"REG_DWORD" || t == L"REG_DWORD_BIG_ENDIAN") {
    unsigned long long v = 0;
    if (!ParseNumber(data.empty() ? L"0" : data, 0xFFFFFFFFull, &v)) return false;
    *regType = t == L"REG_DWORD" ? REG_DWORD : REG_DWORD_BIG_ENDIAN;
    bytes->resize(4);
    for (int i = 0; i < 4; ++i) (*bytes)[t == L"REG_DWORD" ? i : 3 - i] = static_cast<BYTE>(v >> (8 * i));
  } else if (t == L"REG_QWORD") {
    unsigned long long v = 0;
    if (!ParseNumber(data.empty() ? L"0" : data, ~0ull, &v)) return false;
    *regType = REG_QWORD;
    bytes->resize(8);
    for (int i = 0; i < 8; ++i) (*bytes)[i] = static_cast<BYTE>(v >> (8 * i));
  } else if (t == L"REG_BINARY" || t == L"REG_NONE") {
    *regType = t == L"REG_BINARY" ? REG_BINARY : REG_NONE;
    if (data.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < data.size(); i += 2) {
      if (!std::iswxdigit(data[i]) || !std::iswxdigit(data[i + 1])) return false;
      bytes->push_back(static_cast<BYTE>(std::stoi(std::wstring(data, i, 2), nullptr, 16)));
    }
  } else {
    return false;
  }
  return true;
}

int Add(const Args& args) {
  Options o;
  if (int rc = Parse(args, "ADD", {"/v", "/ve", "/t", "/s", "/d", "/f", "/reg:32", "/reg:64"}, o)) return rc;
  DWORD type = REG_SZ;
  std::vector<BYTE> bytes;
  bool setValue = o.value || o.data;
  if (setValue && !EncodeData(o.type.value_or(L"REG_SZ"), o.data.value_or(L""), o.separator, &type, &bytes))
    return Syntax("ADD");
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(o.root, o.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | o.view, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) return StatusError(rc);
  // reg.exe asks before overwriting; without a console to ask, /f is implied.
  if (setValue)
    rc = RegSetValueExW(key, o.value.value_or(L"").c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return StatusError(rc);
  std::fputs(kDone, stdout);
  return 0;
}

int Delete(const Args& args) {
  Options o;
  if (int rc = Parse(args, "DELETE", {"/v", "/ve", "/va", "/f", "/reg:32", "/reg:64"}, o)) return rc;
  LONG rc;
  if (o.value || o.allValues) {
    HKEY key = nullptr;
    rc = RegOpenKeyExW(o.root, o.key.c_str(), 0, KEY_READ | KEY_SET_VALUE | o.view, &key);
    if (rc != ERROR_SUCCESS) return StatusError(rc);
    if (o.value) {
      rc = RegDeleteValueW(key, o.value->c_str());
    } else {
      for (const auto& v : Values(key))
        if ((rc = RegDeleteValueW(key, v.name.c_str())) != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
  } else {
    if (o.key.empty()) return Fail("ERROR: Invalid key name.\nType \"REG DELETE /?\" for usage.\n");
    // The key with everything below it; the request asks nothing here, as with /f.
    HKEY key = nullptr;
    rc = RegOpenKeyExW(o.root, o.key.c_str(), 0, KEY_READ | DELETE | o.view, &key);
    if (rc == ERROR_SUCCESS) {
      rc = RegDeleteTreeW(key, nullptr);
      RegCloseKey(key);
      if (rc == ERROR_SUCCESS) rc = RegDeleteKeyExW(o.root, o.key.c_str(), o.view, 0);
    }
  }
  if (rc != ERROR_SUCCESS) return StatusError(rc);
  std::fputs(kDone, stdout);
  return 0;
}

}  // namespace

int RegCommand(const Args& args) {
  if (args.empty()) return Fail("ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n");
  std::string op = args[0];
  for (auto& c : op) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Args rest(args.begin() + 1, args.end());
  if (op == "query") return Query(rest);
  if (op == "add") return Add(rest);
  if (op == "delete") return Delete(rest);
  return Fail("ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n");
}
