// Type information kept as a table: what CreateDispTypeInfo builds, and what the client's proxy
// of an object in another process answers with after one request for it.
#include "winsim/typeinfo.h"

#include "com/local_server.h"
#include "com/type_table.h"
#include "winsim/comserver.h"
#include "winsim/strings.h"

#include <atomic>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

using nlohmann::json;

namespace {

struct Param {
  std::wstring name;
  VARTYPE vt = VT_EMPTY;
  USHORT flags = PARAMFLAG_NONE;
};

struct Function {
  HRESULT failure = S_OK;  // its description cannot be read
  MEMBERID memid = MEMBERID_NIL;
  FUNCKIND funckind = FUNC_VIRTUAL;
  INVOKEKIND invkind = INVOKE_FUNC;
  CALLCONV callconv = CC_STDCALL;
  SHORT cParamsOpt = 0;
  SHORT oVft = 0;
  VARTYPE result = VT_EMPTY;
  WORD flags = 0;
  std::vector<Param> params;
  std::wstring name, doc;
  DWORD helpContext = 0;
};

struct Table;
struct Impl {
  std::shared_ptr<const Table> type;
  INT flags = 0;
};

struct Table {
  HRESULT failure = S_OK;  // its attributes cannot be read
  GUID guid{};
  LCID lcid = 0;
  TYPEKIND kind = TKIND_INTERFACE;
  WORD flags = 0, major = 0, minor = 0, vft = 0, align = 0;
  ULONG size = 0;
  std::wstring name, doc, helpFile;
  DWORD helpContext = 0;
  std::vector<Function> functions;
  std::vector<Impl> impls;
};

// References to implemented types are their index, offset so that none is 0.
const HREFTYPE kFirstReference = 0x100;

bool SameName(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return i == a.size() && !b[i];
}

BSTR Text(const std::wstring& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

class TableTypeInfo : public ITypeInfo {
 public:
  explicit TableTypeInfo(std::shared_ptr<const Table> table) : table_(std::move(table)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ITypeInfo) return E_NOINTERFACE;
    *object = static_cast<ITypeInfo*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attributes) override {
    if (!attributes) return E_INVALIDARG;
    *attributes = nullptr;
    const Table& t = *table_;
    if (FAILED(t.failure)) return t.failure;
    auto* a = new TYPEATTR{};
    a->guid = t.guid;
    a->lcid = t.lcid;
    a->memidConstructor = MEMBERID_NIL;
    a->memidDestructor = MEMBERID_NIL;
    a->cbSizeInstance = t.size;
    a->typekind = t.kind;
    a->cFuncs = static_cast<WORD>(t.functions.size());
    a->cImplTypes = static_cast<WORD>(t.impls.size());
    a->cbSizeVft = t.vft;
    a->cbAlignment = t.align;
    a->wTypeFlags = t.flags;
    a->wMajorVerNum = t.major;
    a->wMinorVerNum = t.minor;
    a->tdescAlias.vt = VT_EMPTY;
    *attributes = a;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** description) override {
    if (!description) return E_INVALIDARG;
    *description = nullptr;
    if (index >= table_->functions.size()) return TYPE_E_ELEMENTNOTFOUND;
    const Function& f = table_->functions[index];
    if (FAILED(f.failure)) return f.failure;
    auto* d = new FUNCDESC{};
    d->memid = f.memid;
    d->funckind = f.funckind;
    d->invkind = f.invkind;
    d->callconv = f.callconv;
    d->cParams = static_cast<SHORT>(f.params.size());
    d->cParamsOpt = f.cParamsOpt;
    d->oVft = f.oVft;
    d->elemdescFunc.tdesc.vt = f.result;
    d->wFuncFlags = f.flags;
    if (!f.params.empty()) {
      d->lprgelemdescParam = new ELEMDESC[f.params.size()]{};
      for (size_t i = 0; i < f.params.size(); ++i) {
        d->lprgelemdescParam[i].tdesc.vt = f.params[i].vt;
        d->lprgelemdescParam[i].paramdesc.wParamFlags = f.params[i].flags;
      }
    }
    *description = d;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) override {
    if (!names || !count) return E_INVALIDARG;
    *count = 0;
    const Function* f = Find(memid);
    if (!f) return TYPE_E_ELEMENTNOTFOUND;
    if (maxNames > 0) names[(*count)++] = Text(f->name);
    for (size_t i = 0; i < f->params.size() && *count < maxNames; ++i) names[(*count)++] = Text(f->params[i].name);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    if (!names || !ids) return E_INVALIDARG;
    if (count == 0) return S_OK;
    for (UINT i = 0; i < count; ++i) ids[i] = MEMBERID_NIL;
    const Function* f = nullptr;
    for (const Function& candidate : table_->functions)
      if (SUCCEEDED(candidate.failure) && names[0] && SameName(candidate.name, names[0])) {
        f = &candidate;
        break;
      }
    if (!f) return DISP_E_UNKNOWNNAME;
    ids[0] = f->memid;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
      for (size_t p = 0; p < f->params.size(); ++p)
        if (names[i] && SameName(f->params[p].name, names[i])) ids[i] = static_cast<MEMBERID>(p);
      if (ids[i] == MEMBERID_NIL) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR* docString, DWORD* helpContext,
                                             BSTR* helpFile) override {
    const std::wstring* ownName = &table_->name;
    const std::wstring* ownDoc = &table_->doc;
    DWORD context = table_->helpContext;
    if (memid != MEMBERID_NIL) {
      const Function* f = Find(memid);
      if (!f) return TYPE_E_ELEMENTNOTFOUND;
      ownName = &f->name;
      ownDoc = &f->doc;
      context = f->helpContext;
    }
    if (name) *name = Text(*ownName);
    if (docString) *docString = ownDoc->empty() ? nullptr : Text(*ownDoc);
    if (helpContext) *helpContext = context;
    if (helpFile) *helpFile = table_->helpFile.empty() ? nullptr : Text(table_->helpFile);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* reference) override {
    if (!reference) return E_INVALIDARG;
    if (index >= table_->impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *reference = kFirstReference + index;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) override {
    if (!flags) return E_INVALIDARG;
    if (index >= table_->impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = table_->impls[index].flags;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    if (reference < kFirstReference || reference - kFirstReference >= table_->impls.size())
      return TYPE_E_ELEMENTNOTFOUND;
    *info = new TableTypeInfo(table_->impls[reference - kFirstReference].type);
    return S_OK;
  }

  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attributes) override { delete attributes; }
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* description) override {
    if (!description) return;
    delete[] description->lprgelemdescParam;
    delete description;
  }

 private:
  ~TableTypeInfo() override = default;

  const Function* Find(MEMBERID memid) const {
    for (const Function& f : table_->functions)
      if (SUCCEEDED(f.failure) && f.memid == memid) return &f;
    return nullptr;
  }

  std::shared_ptr<const Table> table_;
  std::atomic<ULONG> refs_{1};
};

// ---- the table on the wire ----

std::string Utf8(BSTR text) { return text ? winsim::ToUtf8(std::wstring(text, SysStringLen(text))) : std::string(); }

// Implemented types nest; a loop of them ends here.
const int kMaxDepth = 4;

json ReadTable(ITypeInfo* info, int depth) {
  TYPEATTR* attributes = nullptr;
  const HRESULT attributesRead = info->GetTypeAttr(&attributes);
  if (FAILED(attributesRead) || !attributes) return {{"hr", FAILED(attributesRead) ? attributesRead : E_FAIL}};
  json t = {{"guid", winsim::detail::GuidText(attributes->guid)},
            {"lcid", attributes->lcid},
            {"kind", attributes->typekind},
            {"flags", attributes->wTypeFlags},
            {"major", attributes->wMajorVerNum},
            {"minor", attributes->wMinorVerNum},
            {"vft", attributes->cbSizeVft},
            {"align", attributes->cbAlignment},
            {"size", attributes->cbSizeInstance}};
  const WORD functions = attributes->cFuncs, implemented = attributes->cImplTypes;
  info->ReleaseTypeAttr(attributes);

  BSTR name = nullptr, doc = nullptr, file = nullptr;
  DWORD context = 0;
  if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, &doc, &context, &file))) {
    t["name"] = Utf8(name);
    t["doc"] = Utf8(doc);
    t["helpctx"] = context;
    t["helpfile"] = Utf8(file);
  }
  SysFreeString(name);
  SysFreeString(doc);
  SysFreeString(file);

  t["functions"] = json::array();
  for (UINT i = 0; i < functions; ++i) {
    FUNCDESC* d = nullptr;
    const HRESULT read = info->GetFuncDesc(i, &d);
    if (FAILED(read) || !d) {
      t["functions"].push_back({{"hr", FAILED(read) ? read : E_FAIL}});
      continue;
    }
    json f = {{"memid", d->memid},     {"funckind", d->funckind}, {"invkind", d->invkind},
              {"cc", d->callconv},     {"opt", d->cParamsOpt},    {"ovft", d->oVft},
              {"result", d->elemdescFunc.tdesc.vt}, {"flags", d->wFuncFlags}};
    const SHORT count = d->cParams > 0 ? d->cParams : 0;
    std::vector<BSTR> names(static_cast<size_t>(count) + 1, nullptr);
    UINT got = 0;
    if (FAILED(info->GetNames(d->memid, names.data(), static_cast<UINT>(names.size()), &got))) got = 0;
    f["params"] = json::array();
    for (SHORT p = 0; p < count; ++p) {
      f["params"].push_back({{"name", static_cast<UINT>(p) + 1 < got ? Utf8(names[p + 1]) : std::string()},
                             {"vt", d->lprgelemdescParam ? d->lprgelemdescParam[p].tdesc.vt : VARTYPE{VT_EMPTY}},
                             {"flags", d->lprgelemdescParam ? d->lprgelemdescParam[p].paramdesc.wParamFlags : 0}});
    }
    for (UINT n = 0; n < got; ++n) SysFreeString(names[n]);
    BSTR member = nullptr, memberDoc = nullptr;
    DWORD memberContext = 0;
    if (SUCCEEDED(info->GetDocumentation(d->memid, &member, &memberDoc, &memberContext, nullptr))) {
      f["name"] = Utf8(member);
      f["doc"] = Utf8(memberDoc);
      f["helpctx"] = memberContext;
    }
    SysFreeString(member);
    SysFreeString(memberDoc);
    info->ReleaseFuncDesc(d);
    t["functions"].push_back(f);
  }

  t["impls"] = json::array();
  for (UINT i = 0; i < implemented && depth < kMaxDepth; ++i) {
    HREFTYPE reference = 0;
    INT flags = 0;
    ITypeInfo* type = nullptr;
    if (FAILED(info->GetRefTypeOfImplType(i, &reference)) || FAILED(info->GetRefTypeInfo(reference, &type)) || !type)
      continue;
    if (FAILED(info->GetImplTypeFlags(i, &flags))) flags = 0;
    t["impls"].push_back({{"flags", flags}, {"type", ReadTable(type, depth + 1)}});
    type->Release();
  }
  return t;
}

std::shared_ptr<const Table> TableFrom(const json& j, int depth) {
  auto t = std::make_shared<Table>();
  if (j.contains("hr")) {
    t->failure = j.at("hr").get<HRESULT>();
    if (SUCCEEDED(t->failure)) t->failure = E_FAIL;
    return t;
  }
  CLSIDFromString(winsim::FromUtf8(j.value("guid", std::string())).c_str(), &t->guid);
  t->lcid = j.value("lcid", 0u);
  t->kind = static_cast<TYPEKIND>(j.value("kind", static_cast<int>(TKIND_INTERFACE)));
  t->flags = j.value("flags", 0);
  t->major = j.value("major", 0);
  t->minor = j.value("minor", 0);
  t->vft = j.value("vft", 0);
  t->align = j.value("align", 0);
  t->size = j.value("size", 0u);
  t->name = winsim::FromUtf8(j.value("name", std::string()));
  t->doc = winsim::FromUtf8(j.value("doc", std::string()));
  t->helpFile = winsim::FromUtf8(j.value("helpfile", std::string()));
  t->helpContext = j.value("helpctx", 0u);
  for (const json& fj : j.value("functions", json::array())) {
    Function f;
    if (fj.contains("hr")) {
      f.failure = fj.at("hr").get<HRESULT>();
      if (SUCCEEDED(f.failure)) f.failure = E_FAIL;
    } else {
      f.memid = fj.value("memid", MEMBERID_NIL);
      f.funckind = static_cast<FUNCKIND>(fj.value("funckind", static_cast<int>(FUNC_VIRTUAL)));
      f.invkind = static_cast<INVOKEKIND>(fj.value("invkind", static_cast<int>(INVOKE_FUNC)));
      f.callconv = static_cast<CALLCONV>(fj.value("cc", static_cast<int>(CC_STDCALL)));
      f.cParamsOpt = fj.value("opt", 0);
      f.oVft = fj.value("ovft", 0);
      f.result = fj.value("result", 0);
      f.flags = fj.value("flags", 0);
      f.name = winsim::FromUtf8(fj.value("name", std::string()));
      f.doc = winsim::FromUtf8(fj.value("doc", std::string()));
      f.helpContext = fj.value("helpctx", 0u);
      for (const json& pj : fj.value("params", json::array()))
        f.params.push_back({winsim::FromUtf8(pj.value("name", std::string())), static_cast<VARTYPE>(pj.value("vt", 0)),
                            static_cast<USHORT>(pj.value("flags", 0))});
    }
    t->functions.push_back(std::move(f));
  }
  if (depth < kMaxDepth)
    for (const json& ij : j.value("impls", json::array()))
      t->impls.push_back({TableFrom(ij.at("type"), depth + 1), ij.value("flags", 0)});
  return t;
}

}  // namespace

namespace winsim::detail {

json ReadTypeTable(ITypeInfo* info) { return info ? ReadTable(info, 0) : json{{"hr", E_POINTER}}; }

ITypeInfo* TypeInfoFromTable(const json& table) {
  try {
    return new TableTypeInfo(TableFrom(table, 0));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace winsim::detail

HRESULT CreateDispTypeInfo(INTERFACEDATA* interfaceData, LCID lcid, ITypeInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = nullptr;
  if (!interfaceData || (interfaceData->cMembers && !interfaceData->pmethdata)) return E_INVALIDARG;
  auto methods = std::make_shared<Table>();
  methods->kind = TKIND_INTERFACE;
  methods->lcid = lcid;
  methods->align = sizeof(void*);
  UINT entries = 0;
  for (UINT i = 0; i < interfaceData->cMembers; ++i) {
    const METHODDATA& m = interfaceData->pmethdata[i];
    if (!m.szName || (m.cArgs && !m.ppdata)) return E_INVALIDARG;
    Function f;
    f.memid = m.dispid;
    f.funckind = FUNC_VIRTUAL;
    f.invkind = static_cast<INVOKEKIND>(m.wFlags);
    f.callconv = m.cc;
    f.oVft = static_cast<SHORT>(m.iMeth * sizeof(void*));
    f.result = m.vtReturn;
    f.name = m.szName;
    for (UINT p = 0; p < m.cArgs; ++p)
      f.params.push_back({m.ppdata[p].szName ? m.ppdata[p].szName : L"", m.ppdata[p].vt, PARAMFLAG_NONE});
    methods->functions.push_back(std::move(f));
    if (m.iMeth + 1 > entries) entries = m.iMeth + 1;
  }
  methods->vft = static_cast<WORD>(entries * sizeof(void*));
  auto cls = std::make_shared<Table>();
  cls->kind = TKIND_COCLASS;
  cls->lcid = lcid;
  cls->align = sizeof(void*);
  cls->impls.push_back({methods, 0});
  *info = new TableTypeInfo(cls);
  return S_OK;
}

HRESULT DispGetIDsOfNames(ITypeInfo* info, OLECHAR** names, UINT count, DISPID* ids) {
  if (!info) return E_INVALIDARG;
  return info->GetIDsOfNames(names, count, ids);
}
