// WMI over the machine: the locator, ROOT\CIMV2 and WQL queries of its classes.
#include "winsim/wmi.h"

#include "internal/com_object.h"
#include "internal/process_info.h"
#include "kernel/process_internal.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/strings.h"

#include <cwctype>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// Clients ask for these objects by value, so each identifier must equal the one that WMI clients
// are built with.
const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IEnumWbemClassObject = {0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace winsim::detail {

namespace {

// One property value. kind tells which of the other fields counts; the rest keep their defaults.
// Null means that the property exists but has no value, which differs from a property that is
// absent.
struct Value {
  enum Kind { Null, Text, Number, Boolean } kind = Null;
  std::wstring text;
  int64_t number = 0;
  bool flag = false;
};

Value TextValue(const std::wstring& t) { return Value{Value::Text, t, 0, false}; }
Value NumberValue(int64_t n) { return Value{Value::Number, L"", n, false}; }

// Converts a machine fact to a property value. Fractions are cut off, so 2.7 becomes 2, and null,
// arrays and objects all become Null.
Value FromJson(const nlohmann::json& j) {
  if (j.is_string()) return TextValue(FromUtf8(j.get<std::string>()));
  if (j.is_boolean()) return Value{Value::Boolean, L"", 0, j.get<bool>()};
  if (j.is_number()) return NumberValue(j.get<int64_t>());
  return Value{};
}

using Properties = std::map<std::wstring, Value>;  // by folded name
// One object of a class before the query's conditions and column list are applied. Both maps use
// the folded name as key, so setting a name again in another case replaces the earlier value.
struct Instance {
  std::map<std::wstring, std::wstring> spelling;   // folded name -> its own spelling
  Properties values;
  void Set(const std::wstring& name, Value v) {
    spelling[FoldCase(name)] = name;
    values[FoldCase(name)] = std::move(v);
  }
};

// A fact without a usable value still yields a Null property, so reading it later succeeds with
// VT_NULL instead of reporting that the property was not found.
Value FactText(const char* pointer) {
  auto v = MachineFact(pointer, nullptr);
  return FromJson(v);
}

// Builds one instance for each process in a snapshot. If no snapshot can be taken the list is
// empty, and the query succeeds without rows.
std::vector<Instance> ProcessInstances() {
  std::vector<Instance> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e;
  // The toolhelp functions check this size, so it must be set before the first call.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    Instance p;
    p.Set(L"ProcessId", NumberValue(e.th32ProcessID));
    p.Set(L"ParentProcessId", NumberValue(e.th32ParentProcessID));
    p.Set(L"Name", TextValue(e.szExeFile));
    p.Set(L"Caption", TextValue(e.szExeFile));
    p.Set(L"ThreadCount", NumberValue(e.cntThreads));
    std::wstring image = ImageWindowsPath(static_cast<int>(e.th32ProcessID));
    // A path or command line that cannot be had leaves the property present as Null, so all
    // process instances have the same set of properties.
    p.Set(L"ExecutablePath", image.empty() ? Value{} : TextValue(image));
    auto line = ProcessCommandLine(e.th32ProcessID);
    p.Set(L"CommandLine", line ? TextValue(*line) : Value{});
    out.push_back(std::move(p));
  }
  CloseHandle(snap);
  return out;
}

// The instances of a class; nullopt for a class the machine does not have.
std::optional<std::vector<Instance>> InstancesOf(const std::wstring& className) {
  // The machine's own declaration comes first and so replaces a built-in class of the same name.
  // Here the name is used as the query spells it, while the built-in names below are compared
  // without case. An unquoted token never contains a slash, so the name cannot reach deeper into
  // the facts.
  auto declared = MachineFact("/wmi/" + ToUtf8(className), nullptr);
  // An empty array declares a class without instances. That gives an empty result, not the
  // invalid-class error that nullopt leads to.
  if (declared.is_array()) {
    std::vector<Instance> out;
    for (const auto& object : declared) {
      Instance i;
      if (object.is_object())
        for (auto it = object.begin(); it != object.end(); ++it) i.Set(FromUtf8(it.key()), FromJson(it.value()));
      out.push_back(std::move(i));
    }
    return out;
  }
  std::wstring c = FoldCase(className);
  if (c == FoldCase(L"Win32_BaseBoard")) {
    Instance i;
    i.Set(L"SerialNumber", FactText("/dmi/board_serial"));
    i.Set(L"Product", FactText("/dmi/board_product"));
    i.Set(L"Manufacturer", FactText("/dmi/board_manufacturer"));
    i.Set(L"Tag", TextValue(L"Base Board"));
    return std::vector<Instance>{i};
  }
  if (c == FoldCase(L"Win32_ComputerSystemProduct")) {
    Instance i;
    i.Set(L"UUID", FactText("/dmi/system_uuid"));
    i.Set(L"Name", FactText("/dmi/board_product"));
    i.Set(L"Vendor", FactText("/dmi/board_manufacturer"));
    return std::vector<Instance>{i};
  }
  if (c == FoldCase(L"Win32_Process")) return ProcessInstances();
  return std::nullopt;
}

// ---- WQL ----

struct Condition {
  std::wstring name;  // folded
  Value literal;
};
// A parsed SELECT. All conditions in where must hold, and an empty list keeps every instance. When
// all is set, names is ignored.
struct Query {
  bool all = false;
  std::vector<std::wstring> names;  // folded
  std::wstring className;
  std::vector<Condition> where;
};

// Splits the query text from left to right. Next returns false both at the end and at text it
// cannot read, so Parse calls AtEnd wherever the query may properly stop.
class Lexer {
 public:
  explicit Lexer(const std::wstring& text) : s_(text) {}
  // Words, numbers, quoted texts ('...' or "..."), and the signs * , =.
  bool Next(std::wstring& token, bool& quoted) {
    while (i_ < s_.size() && std::iswspace(s_[i_])) ++i_;
    // Tells '42' from 42 and a quoted word from a keyword or name, since the token is returned
    // without its quotes.
    quoted = false;
    token.clear();
    if (i_ >= s_.size()) return false;
    wchar_t c = s_[i_];
    if (c == L'\'' || c == L'"') {
      // Only the same sign closes the text, so "it's" in double quotes is one token. There are no
      // escapes, and an unclosed quote fails.
      size_t close = s_.find(c, i_ + 1);
      if (close == std::wstring::npos) return false;
      token = s_.substr(i_ + 1, close - i_ - 1);
      quoted = true;
      i_ = close + 1;
      return true;
    }
    if (c == L'*' || c == L',' || c == L'=') {
      token = std::wstring(1, c);
      ++i_;
      return true;
    }
    while (i_ < s_.size() && (std::iswalnum(s_[i_]) || s_[i_] == L'_' || s_[i_] == L'-')) token += s_[i_++];
    // A character that starts no token, such as a semicolon, leaves the token empty and makes the
    // query invalid.
    return !token.empty();
  }
  bool AtEnd() {
    while (i_ < s_.size() && std::iswspace(s_[i_])) ++i_;
    return i_ >= s_.size();
  }

 private:
  std::wstring s_;
  size_t i_ = 0;
};

bool Keyword(const std::wstring& token, const wchar_t* word) { return EqualsNoCase(token, word); }

// Reads SELECT names FROM class, optionally followed by WHERE name = literal with further
// conditions joined by AND. "SELECT Name FROM Win32_Process WHERE ProcessId = 4" gives one folded
// name, the class and one Number condition. Whatever departs from this form returns nullopt, which
// ExecQuery reports as an invalid query.
std::optional<Query> Parse(const std::wstring& text) {
  Lexer lex(text);
  Query q;
  std::wstring t;
  bool quoted = false;
  if (!lex.Next(t, quoted) || !Keyword(t, L"SELECT")) return std::nullopt;
  for (;;) {
    if (!lex.Next(t, quoted) || quoted) return std::nullopt;
    if (t == L"*") q.all = true;
    else q.names.push_back(FoldCase(t));
    if (!lex.Next(t, quoted)) return std::nullopt;
    if (t == L",") continue;
    if (Keyword(t, L"FROM")) break;
    return std::nullopt;
  }
  if (!lex.Next(t, quoted) || quoted) return std::nullopt;
  q.className = t;
  // Asked before the next token is read, because Next alone could not tell a finished query from
  // one followed by unreadable text.
  if (lex.AtEnd()) return q;
  if (!lex.Next(t, quoted) || !Keyword(t, L"WHERE")) return std::nullopt;
  for (;;) {
    Condition c;
    if (!lex.Next(t, quoted) || quoted) return std::nullopt;
    c.name = FoldCase(t);
    if (!lex.Next(t, quoted) || t != L"=") return std::nullopt;
    if (!lex.Next(t, quoted)) return std::nullopt;
    if (quoted) {
      c.literal = TextValue(t);
    } else {
      wchar_t* end = nullptr;
      long long n = std::wcstoll(t.c_str(), &end, 10);
      // The whole token must be a number: -5 passes, while 12ab stops at the a and is refused, as
      // is an unquoted word such as TRUE.
      if (!end || *end) return std::nullopt;
      c.literal = NumberValue(n);
    }
    q.where.push_back(c);
    if (lex.AtEnd()) return q;
    if (!lex.Next(t, quoted) || !Keyword(t, L"AND")) return std::nullopt;
  }
}

// Compares according to the kind of the property, not of the literal, and converts the literal
// where they differ. A property the instance lacks never matches, nor does a Null or Boolean one.
bool Matches(const Instance& i, const Condition& c) {
  auto it = i.values.find(c.name);
  if (it == i.values.end()) return false;
  const Value& v = it->second;
  if (v.kind == Value::Number) {
    if (c.literal.kind == Value::Number) return v.number == c.literal.number;
    wchar_t* end = nullptr;
    long long n = std::wcstoll(c.literal.text.c_str(), &end, 10);
    // Lets ProcessId = '4' match the number 4. The check for empty text is needed because '' would
    // otherwise parse as 0 and match a property that is 0.
    return end && !*end && !c.literal.text.empty() && n == v.number;
  }
  // A number literal is written out in decimal first, so 42 matches the text "42".
  if (v.kind == Value::Text)
    return EqualsNoCase(v.text, c.literal.kind == Value::Text ? c.literal.text : std::to_wstring(c.literal.number));
  return false;
}

// ---- objects ----

class ClassObject : public ComObject<IWbemClassObject> {
 public:
  explicit ClassObject(Properties values) : values_(std::move(values)) {}
  // Looks the name up without regard to case. value, type and flavor are each optional, so a
  // caller may ask for the type alone.
  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (!name) return WBEM_E_INVALID_PARAMETER;
    auto it = values_.find(FoldCase(name));
    if (it == values_.end()) return WBEM_E_NOT_FOUND;
    const Value& v = it->second;
    if (value) {
      // Overwrites the variant without freeing what it held, so the caller must clear it before
      // using it again.
      VariantInit(value);
      switch (v.kind) {
        case Value::Null: value->vt = VT_NULL; break;
        case Value::Text:
          value->vt = VT_BSTR;
          // The caller owns this string and frees it by clearing the variant. The length is passed
          // along, so embedded nulls survive.
          value->bstrVal = SysAllocStringLen(v.text.data(), static_cast<UINT>(v.text.size()));
          if (!value->bstrVal) return WBEM_E_OUT_OF_MEMORY;
          break;
        case Value::Number:
          value->vt = VT_I4;
          // Only the low 32 bits are delivered, in a signed field: 4000000000 arrives as
          // -294967296, and the caller must read it as unsigned to get the number back.
          value->lVal = static_cast<LONG>(v.number);
          break;
        case Value::Boolean:
          value->vt = VT_BOOL;
          value->boolVal = v.flag ? VARIANT_TRUE : VARIANT_FALSE;
          break;
      }
    }
    // A Null property reports the same type as text, since the value does not record what it would
    // have been.
    if (type) *type = v.kind == Value::Text ? 8 : v.kind == Value::Number ? 19 : v.kind == Value::Boolean ? 11 : 8;
    if (flavor) *flavor = 0;
    return WBEM_S_NO_ERROR;
  }

 protected:
  const IID& InterfaceId() const override { return IID_IWbemClassObject; }

 private:
  Properties values_;
};

// Hands out the finished rows once, front to back. The query has already run in full, so nothing
// is left to wait for.
class Enumerator : public ComObject<IEnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<Properties> rows) : rows_(std::move(rows)) {}
  // Fills up to count places and tells the end by its result. With 3 rows read 2 at a time, the
  // first call returns 2 and WBEM_S_NO_ERROR, the second 1 and WBEM_S_FALSE, later ones 0 and
  // WBEM_S_FALSE. The caller must therefore use the returned count even on WBEM_S_FALSE, and
  // release each object.
  HRESULT Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (!objects || !returned) return WBEM_E_INVALID_PARAMETER;
    ULONG n = 0;
    while (n < count && next_ < rows_.size()) objects[n++] = new ClassObject(rows_[next_++]);
    *returned = n;
    return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 protected:
  const IID& InterfaceId() const override { return IID_IEnumWbemClassObject; }

 private:
  std::vector<Properties> rows_;
  size_t next_ = 0;
};

class Services : public ComObject<IWbemServices> {
 public:
  // Runs the whole query at once: parse, fetch the instances, filter them, then cut each down to
  // the selected columns. The checks go in that order, so a query with both bad syntax and an
  // unknown class reports the syntax.
  HRESULT ExecQuery(BSTR language, BSTR query, LONG, IWbemContext*, IEnumWbemClassObject** result) override {
    if (!result || !query || !language) return WBEM_E_INVALID_PARAMETER;
    *result = nullptr;
    if (!EqualsNoCase(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    auto q = Parse(query);
    if (!q) return WBEM_E_INVALID_QUERY;
    auto instances = InstancesOf(q->className);
    if (!instances) return WBEM_E_INVALID_CLASS;
    std::vector<Properties> rows;
    for (const auto& i : *instances) {
      bool keep = true;
      for (const auto& c : q->where) keep = keep && Matches(i, c);
      if (!keep) continue;
      if (q->all) {
        rows.push_back(i.values);
        continue;
      }
      Properties selected;
      for (const auto& name : q->names) {
        // A selected name that the instance lacks is left out of the row without an error; Get on
        // that row then returns WBEM_E_NOT_FOUND.
        auto it = i.values.find(name);
        if (it != i.values.end()) selected[name] = it->second;
      }
      rows.push_back(std::move(selected));
    }
    *result = new Enumerator(std::move(rows));
    return WBEM_S_NO_ERROR;
  }

 protected:
  const IID& InterfaceId() const override { return IID_IWbemServices; }
};

// The failure the machine is set up to simulate, or an empty string when none is given as text. It
// is read anew at each call, so no earlier answer is kept here.
std::string WmiFault() {
  auto fault = MachineFact("/faults/wmi", nullptr);
  return fault.is_string() ? fault.get<std::string>() : std::string();
}

class Locator : public ComObject<IWbemLocator> {
 public:
  // Accepts one namespace in several spellings and ignores the user, password and other arguments.
  // "\\.\root/cimv2" is folded, loses its 4-character prefix and has its slash turned round, after
  // which it equals the folded ROOT\CIMV2.
  HRESULT ConnectServer(BSTR resource, BSTR, BSTR, BSTR, LONG, BSTR, IWbemContext*, IWbemServices** services) override {
    if (!services || !resource) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    std::wstring ns = FoldCase(resource);
    for (const wchar_t* local : {L"\\\\.\\", L"\\\\localhost\\", L"//./"})
      if (ns.rfind(FoldCase(local), 0) == 0) ns = ns.substr(std::wcslen(local));
    for (auto& c : ns)
      if (c == L'/') c = L'\\';
    if (ns != FoldCase(L"ROOT\\CIMV2")) return WBEM_E_INVALID_NAMESPACE;
    // Tested after the namespace, so a wrong namespace is reported as such even while this fault
    // is set.
    if (WmiFault() == "access_denied") return WBEM_E_ACCESS_DENIED;
    *services = new Services;
    return WBEM_S_NO_ERROR;
  }

 protected:
  const IID& InterfaceId() const override { return IID_IWbemLocator; }
};

}  // namespace

// Simulates a missing WMI before anything is created. Otherwise it follows the usual COM pattern:
// QueryInterface takes a reference for the caller and Release gives up the one from creation, so a
// locator whose interface was refused does not linger.
HRESULT CreateWbemLocator(REFIID iid, void** object) {
  if (WmiFault() == "unavailable") return REGDB_E_CLASSNOTREG;
  auto* locator = new Locator;
  HRESULT hr = locator->QueryInterface(iid, object);
  locator->Release();
  return hr;
}

}  // namespace winsim::detail
