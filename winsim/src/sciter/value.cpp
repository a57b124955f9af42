// The kit's VALUE: a 16-byte tagged union; strings, arrays and maps own a payload on the heap.
#include "winsim/sciter.h"
#include "winsim/strings.h"

#include <cmath>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Payload {
  std::wstring s;
  std::vector<VALUE> keys;  // maps only, parallel to items
  std::vector<VALUE> items;
};

bool HasPayload(UINT t) { return t == T_STRING || t == T_ARRAY || t == T_MAP || t == T_BYTES; }

Payload* Data(const VALUE* v) { return HasPayload(v->t) ? reinterpret_cast<Payload*>(v->d) : nullptr; }

Payload* Reset(VALUE* v, UINT t, UINT u) {
  ValueClear(v);
  v->t = t;
  v->u = u;
  if (!HasPayload(t)) return nullptr;
  auto* p = new Payload;
  v->d = reinterpret_cast<UINT64>(p);
  return p;
}

std::wstring JsonQuote(const std::wstring& s) {
  std::wstring out = L"\"";
  for (wchar_t c : s) {
    switch (c) {
      case L'"': out += L"\\\""; break;
      case L'\\': out += L"\\\\"; break;
      case L'\n': out += L"\\n"; break;
      case L'\r': out += L"\\r"; break;
      case L'\t': out += L"\\t"; break;
      default: out += c;
    }
  }
  return out + L"\"";
}

std::wstring Text(const VALUE* v, bool json) {
  switch (v->t) {
    case T_UNDEFINED: return json ? L"undefined" : L"";
    case T_NULL: return json ? L"null" : L"";
    case T_BOOL: return v->d ? L"true" : L"false";
    case T_INT: return std::to_wstring(static_cast<int64_t>(v->d));
    case T_FLOAT: {
      double d;
      std::memcpy(&d, &v->d, sizeof d);
      wchar_t buf[64];
      std::swprintf(buf, 64, L"%g", d);
      return buf;
    }
    case T_STRING: return json ? JsonQuote(Data(v)->s) : Data(v)->s;
    case T_ARRAY: {
      std::wstring out = L"[";
      for (size_t i = 0; i < Data(v)->items.size(); ++i) out += (i ? L"," : L"") + Text(&Data(v)->items[i], true);
      return out + L"]";
    }
    case T_MAP: {
      std::wstring out = L"{";
      Payload* p = Data(v);
      for (size_t i = 0; i < p->items.size(); ++i)
        out += (i ? L"," : L"") + Text(&p->keys[i], true) + L":" + Text(&p->items[i], true);
      return out + L"}";
    }
    default: return L"";
  }
}

}  // namespace

UINT ValueInit(VALUE* v) {
  if (!v) return HV_BAD_PARAMETER;
  v->t = T_UNDEFINED;
  v->u = 0;
  v->d = 0;
  return HV_OK;
}

UINT ValueClear(VALUE* v) {
  if (!v) return HV_BAD_PARAMETER;
  if (Payload* p = Data(v)) {
    for (auto& k : p->keys) ValueClear(&k);
    for (auto& i : p->items) ValueClear(&i);
    delete p;
  }
  return ValueInit(v);
}

UINT ValueCopy(VALUE* dst, const VALUE* src) {
  if (!dst || !src) return HV_BAD_PARAMETER;
  if (dst == src) return HV_OK;
  VALUE copy = *src;
  if (Payload* p = Data(src)) {
    auto* q = new Payload;
    q->s = p->s;
    for (auto& k : p->keys) {
      VALUE c{};
      ValueCopy(&c, &k);
      q->keys.push_back(c);
    }
    for (auto& i : p->items) {
      VALUE c{};
      ValueCopy(&c, &i);
      q->items.push_back(c);
    }
    copy.d = reinterpret_cast<UINT64>(q);
  }
  ValueClear(dst);
  *dst = copy;
  return HV_OK;
}

UINT ValueIsolate(VALUE* v) { return v ? HV_OK : HV_BAD_PARAMETER; }

UINT ValueCompare(const VALUE* a, const VALUE* b) {
  if (!a || !b) return HV_BAD_PARAMETER;
  if (a->t != b->t) return HV_OK;
  if (!HasPayload(a->t)) return a->d == b->d ? static_cast<UINT>(HV_OK_TRUE) : static_cast<UINT>(HV_OK);
  return Text(a, true) == Text(b, true) ? static_cast<UINT>(HV_OK_TRUE) : static_cast<UINT>(HV_OK);
}

UINT ValueType(const VALUE* v, UINT* pType, UINT* pUnits) {
  if (!v) return HV_BAD_PARAMETER;
  if (pType) *pType = v->t;
  if (pUnits) *pUnits = v->u;
  return HV_OK;
}

UINT ValueStringData(const VALUE* v, LPCWSTR* pChars, UINT* pNumChars) {
  if (!v || !pChars) return HV_BAD_PARAMETER;
  if (v->t != T_STRING) return HV_INCOMPATIBLE_TYPE;
  *pChars = Data(v)->s.c_str();
  if (pNumChars) *pNumChars = static_cast<UINT>(Data(v)->s.size());
  return HV_OK;
}

UINT ValueStringDataSet(VALUE* v, LPCWSTR chars, UINT numChars, UINT units) {
  if (!v) return HV_BAD_PARAMETER;
  std::wstring text = chars ? std::wstring(chars, numChars) : std::wstring();  // chars may live in *v
  Reset(v, T_STRING, units)->s = std::move(text);
  return HV_OK;
}

UINT ValueIntData(const VALUE* v, INT* pData) {
  if (!v || !pData) return HV_BAD_PARAMETER;
  if (v->t != T_INT && v->t != T_BOOL) return HV_INCOMPATIBLE_TYPE;
  *pData = static_cast<INT>(static_cast<int64_t>(v->d));
  return HV_OK;
}

UINT ValueIntDataSet(VALUE* v, INT data, UINT type, UINT units) {
  if (!v) return HV_BAD_PARAMETER;
  if (type != T_INT && type != T_BOOL) return HV_INCOMPATIBLE_TYPE;
  Reset(v, type, units);
  v->d = static_cast<UINT64>(static_cast<int64_t>(type == T_BOOL ? (data != 0) : data));
  return HV_OK;
}

UINT ValueInt64Data(const VALUE* v, INT64* pData) {
  if (!v || !pData) return HV_BAD_PARAMETER;
  if (v->t != T_INT && v->t != T_BOOL) return HV_INCOMPATIBLE_TYPE;
  *pData = static_cast<INT64>(v->d);
  return HV_OK;
}

UINT ValueInt64DataSet(VALUE* v, INT64 data, UINT type, UINT units) {
  if (!v) return HV_BAD_PARAMETER;
  if (type != T_INT) return HV_INCOMPATIBLE_TYPE;
  Reset(v, type, units);
  v->d = static_cast<UINT64>(data);
  return HV_OK;
}

UINT ValueFloatData(const VALUE* v, double* pData) {
  if (!v || !pData) return HV_BAD_PARAMETER;
  if (v->t == T_INT) {
    *pData = static_cast<double>(static_cast<int64_t>(v->d));
    return HV_OK;
  }
  if (v->t != T_FLOAT) return HV_INCOMPATIBLE_TYPE;
  std::memcpy(pData, &v->d, sizeof(double));
  return HV_OK;
}

UINT ValueFloatDataSet(VALUE* v, double data, UINT type, UINT units) {
  if (!v) return HV_BAD_PARAMETER;
  if (type != T_FLOAT) return HV_INCOMPATIBLE_TYPE;
  Reset(v, type, units);
  std::memcpy(&v->d, &data, sizeof(double));
  return HV_OK;
}

UINT ValueElementsCount(const VALUE* v, INT* pn) {
  if (!v || !pn) return HV_BAD_PARAMETER;
  if (v->t != T_ARRAY && v->t != T_MAP) return HV_INCOMPATIBLE_TYPE;
  *pn = static_cast<INT>(Data(v)->items.size());
  return HV_OK;
}

UINT ValueNthElementValue(const VALUE* v, INT n, VALUE* out) {
  if (!v || !out) return HV_BAD_PARAMETER;
  if (v->t != T_ARRAY && v->t != T_MAP) return HV_INCOMPATIBLE_TYPE;
  if (n < 0 || static_cast<size_t>(n) >= Data(v)->items.size()) return HV_BAD_PARAMETER;
  return ValueCopy(out, &Data(v)->items[static_cast<size_t>(n)]);
}

UINT ValueNthElementValueSet(VALUE* v, INT n, const VALUE* item) {
  if (!v || !item || n < 0) return HV_BAD_PARAMETER;
  if (v->t != T_ARRAY) {
    if (v->t != T_UNDEFINED && v->t != T_NULL) return HV_INCOMPATIBLE_TYPE;
    Reset(v, T_ARRAY, 0);
  }
  auto& items = Data(v)->items;
  while (items.size() <= static_cast<size_t>(n)) {
    VALUE blank{};
    items.push_back(blank);
  }
  return ValueCopy(&items[static_cast<size_t>(n)], item);
}

UINT ValueNthElementKey(const VALUE* v, INT n, VALUE* out) {
  if (!v || !out) return HV_BAD_PARAMETER;
  if (v->t != T_MAP) return HV_INCOMPATIBLE_TYPE;
  if (n < 0 || static_cast<size_t>(n) >= Data(v)->keys.size()) return HV_BAD_PARAMETER;
  return ValueCopy(out, &Data(v)->keys[static_cast<size_t>(n)]);
}

UINT ValueSetValueToKey(VALUE* v, const VALUE* key, const VALUE* item) {
  if (!v || !key || !item) return HV_BAD_PARAMETER;
  if (v->t != T_MAP) {
    if (v->t != T_UNDEFINED && v->t != T_NULL) return HV_INCOMPATIBLE_TYPE;
    Reset(v, T_MAP, 0);
  }
  Payload* p = Data(v);
  for (size_t i = 0; i < p->keys.size(); ++i)
    if (ValueCompare(&p->keys[i], key) == static_cast<UINT>(HV_OK_TRUE)) return ValueCopy(&p->items[i], item);
  VALUE k{}, i{};
  ValueCopy(&k, key);
  ValueCopy(&i, item);
  p->keys.push_back(k);
  p->items.push_back(i);
  return HV_OK;
}

UINT ValueGetValueOfKey(const VALUE* v, const VALUE* key, VALUE* out) {
  if (!v || !key || !out) return HV_BAD_PARAMETER;
  if (v->t != T_MAP) return HV_INCOMPATIBLE_TYPE;
  Payload* p = Data(v);
  for (size_t i = 0; i < p->keys.size(); ++i)
    if (ValueCompare(&p->keys[i], key) == static_cast<UINT>(HV_OK_TRUE)) return ValueCopy(out, &p->items[i]);
  ValueClear(out);
  return HV_OK;
}

UINT ValueToString(VALUE* v, UINT how) {
  if (!v) return HV_BAD_PARAMETER;
  if (v->t == T_STRING && how == CVT_SIMPLE) return HV_OK;
  std::wstring s = Text(v, how != CVT_SIMPLE);
  return ValueStringDataSet(v, s.c_str(), static_cast<UINT>(s.size()), UT_STRING_STRING);
}

UINT ValueFromString(VALUE* v, LPCWSTR str, UINT len, UINT how) {
  if (!v || (!str && len)) return HV_BAD_PARAMETER;
  std::wstring s(str ? str : L"", len);
  (void)how;
  if (s == L"true" || s == L"false") return ValueIntDataSet(v, s == L"true", T_BOOL, 0);
  if (s == L"null") {
    Reset(v, T_NULL, 0);
    return HV_OK;
  }
  if (!s.empty()) {
    wchar_t* end = nullptr;
    long long i = std::wcstoll(s.c_str(), &end, 10);
    if (end && *end == 0 && i >= INT32_MIN && i <= INT32_MAX) return ValueIntDataSet(v, static_cast<INT>(i), T_INT, 0);
    double d = std::wcstod(s.c_str(), &end);
    if (end && *end == 0 && std::isfinite(d)) return ValueFloatDataSet(v, d, T_FLOAT, 0);
  }
  if (s.size() >= 2 && s.front() == L'"' && s.back() == L'"') s = s.substr(1, s.size() - 2);
  return ValueStringDataSet(v, s.c_str(), static_cast<UINT>(s.size()), UT_STRING_STRING);
}
