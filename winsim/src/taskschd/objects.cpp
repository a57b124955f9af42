// The Task Scheduler's objects over the machine's task store.
#include "winsim/taskschd.h"

#include "internal/com_object.h"
#include "taskschd/store.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <atomic>
#include <cwctype>

// Serves the Task Scheduler's COM interfaces from the machine's task store. A caller connects the
// service, takes a folder and a new definition, and fills the definition through small wrapper
// objects that share its data. Registering through the folder copies that data, validates it and
// writes it to the store; until then nothing is saved. Folders and registered tasks hold just a
// path and go back to the store when asked, while the two name collections keep the list they read
// when created. Scripted faults can make the main service and folder operations fail before they
// do any work.
const CLSID CLSID_TaskScheduler = {0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};
const IID IID_ITaskService = {0x2FABA4C7, 0x4DA9, 0x4013, {0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85}};
const IID IID_ITaskFolder = {0x8CFAC062, 0xA080, 0x4C15, {0x9A, 0x88, 0xAA, 0x7C, 0x2A, 0xF8, 0x0D, 0xFC}};
const IID IID_ITaskFolderCollection = {0x79184A66, 0x8664, 0x423F, {0x97, 0xF1, 0x63, 0x73, 0x56, 0xA5, 0xD8, 0x12}};
const IID IID_IRegisteredTask = {0x9C86F320, 0xDEE3, 0x4DD1, {0xB9, 0x72, 0xA3, 0x03, 0xF2, 0x6B, 0x06, 0x1E}};
const IID IID_IRegisteredTaskCollection = {0x86627EB4, 0x42A7, 0x41E4, {0xA4, 0xD9, 0xAC, 0x33, 0xA7, 0x2F, 0x2D, 0x52}};
const IID IID_ITaskDefinition = {0xF5BC8FC5, 0x536D, 0x4F77, {0xB8, 0x52, 0xFB, 0xC1, 0x35, 0x6F, 0xDE, 0xB6}};
const IID IID_IRegistrationInfo = {0x416D8B73, 0xCB41, 0x4EA1, {0x80, 0x5C, 0x9B, 0xE9, 0xA5, 0xAC, 0x4A, 0x74}};
const IID IID_IPrincipal = {0xD98D51E5, 0xC9B4, 0x496A, {0xA9, 0xC1, 0x18, 0x98, 0x02, 0x61, 0xCF, 0x0F}};
const IID IID_ITaskSettings = {0x8FD4711D, 0x2D02, 0x4C8C, {0x87, 0xE3, 0xEF, 0xF6, 0x99, 0xDE, 0x12, 0x7E}};
const IID IID_ITriggerCollection = {0x85DF5081, 0x1B24, 0x4F32, {0x87, 0x8A, 0xD9, 0xD1, 0x4D, 0xF4, 0xCB, 0x77}};
const IID IID_ITrigger = {0x09941815, 0xEA89, 0x4B5B, {0x89, 0xE0, 0x2A, 0x77, 0x38, 0x01, 0xFA, 0xC3}};
const IID IID_IDailyTrigger = {0x126C5CD8, 0xB288, 0x41D5, {0x8D, 0xBF, 0xE4, 0x91, 0x44, 0x6A, 0xDC, 0x5C}};
const IID IID_IRepetitionPattern = {0x7FB9ACF1, 0x26BE, 0x400E, {0x85, 0xB5, 0x29, 0x4B, 0x9C, 0x75, 0xDF, 0xD6}};
const IID IID_IActionCollection = {0x02820E19, 0x7B98, 0x4ED2, {0xB2, 0xE8, 0xFD, 0xCC, 0xCE, 0xFF, 0x61, 0x9B}};
const IID IID_IAction = {0xBAE54997, 0x48B1, 0x4CBE, {0x99, 0x65, 0xD6, 0xBE, 0x26, 0x3E, 0xBE, 0xA4}};
const IID IID_IExecAction = {0x4C3D624D, 0xFD6B, 0x49A3, {0xB9, 0xB7, 0x09, 0xCB, 0x3C, 0xD3, 0xF0, 0x47}};

namespace winsim::detail {

namespace {

using namespace winsim::taskschd;

// Null output pointers return E_POINTER directly; the other failures found in this code pass
// through here.
HRESULT Fail(HRESULT hr) { return FailWithErrorInfo(hr); }
// Wraps a Win32 code as an HRESULT, so ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
HRESULT FailWin32(DWORD code) { return Fail(HRESULT_FROM_WIN32(code)); }

// A fault the machine scripts for one operation, else S_OK.
HRESULT Scripted(const char* operation) {
  // The number is read as 64 bits because a failure code such as 0x80070005 is 2147942405 in
  // decimal, too large for a signed 32-bit integer; the cast then keeps its bits. Callers test
  // with FAILED, so a scripted success code changes nothing.
  auto fault = MachineFact(std::string("/faults/taskschd/") + operation, nullptr);
  return fault.is_number() ? static_cast<HRESULT>(fault.get<int64_t>()) : S_OK;
}

// The fallback is true, so a machine that says nothing about elevation may change the store.
bool Elevated() { return MachineFact("/user/elevated", true).get<bool>(); }

// Allocates by length, so embedded null characters survive. The caller owns the BSTR and frees it
// with SysFreeString.
HRESULT Out(BSTR* out, const std::wstring& value) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// A null BSTR is a valid empty string in COM, so it becomes an empty one here. The length comes
// from the BSTR itself, not from a search for a terminator.
std::wstring In(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// A variant that is empty, or a string (empty or not); nullopt for anything else.
std::optional<std::wstring> VariantText(const VARIANT& v) {
  // VT_NULL is folded into the empty string too, so callers cannot tell an omitted value from an
  // empty one.
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return std::wstring();
  if (v.vt == VT_BSTR) return In(v.bstrVal);
  // Callers turn this into E_INVALIDARG.
  return std::nullopt;
}

// One object answering Interface and its bases, with its own reference count.
template <class Interface>
class Obj : public Interface {
 public:
  // IUnknown and IDispatch are answered here for all objects; the derived class adds its own
  // identifiers through Answers. On refusal the output is cleared, as COM requires.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || Answers(iid)) {
      *object = static_cast<Interface*>(this);
      // The pointer handed out carries its own reference, which the caller must release.
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result of the atomic decrement is kept in a local: just one thread can see it reach 0,
    // and refs_ must not be read again once the object is deleted.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // A derived class must list the base interfaces between its own and IDispatch as well, as
  // DailyTrigger does with ITrigger; otherwise a query for the base fails.
  virtual bool Answers(REFIID iid) const = 0;

 private:
  // Starts at 1 for whoever creates the object. Hand passes that reference on, so a new object
  // needs no AddRef.
  std::atomic<ULONG> refs_{1};
};

// Transfers the creator's reference to the caller. The object already exists when the output
// pointer is tested, so on null it is released here, which frees a newly made one.
template <class T>
HRESULT Hand(T* object, T** out) {
  if (!out) {
    object->Release();
    return E_POINTER;
  }
  *out = object;
  return S_OK;
}

using DefinitionPtr = std::shared_ptr<Definition>;

// Setters write straight into the shared definition, so a change shows at once through the other
// wrappers of it. The shared pointer keeps the data alive even after the caller releases the
// definition object.
class RegistrationInfo : public Obj<IRegistrationInfo> {
 public:
  explicit RegistrationInfo(DefinitionPtr d) : d_(std::move(d)) {}
  HRESULT STDMETHODCALLTYPE get_Author(BSTR* v) override { return Out(v, d_->author); }
  HRESULT STDMETHODCALLTYPE put_Author(BSTR v) override { d_->author = In(v); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Description(BSTR* v) override { return Out(v, d_->description); }
  HRESULT STDMETHODCALLTYPE put_Description(BSTR v) override { d_->description = In(v); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Version(BSTR* v) override { return Out(v, d_->version); }
  HRESULT STDMETHODCALLTYPE put_Version(BSTR v) override { d_->version = In(v); return S_OK; }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_IRegistrationInfo; }

 private:
  DefinitionPtr d_;
};

// The account part of a definition. Its two enumeration setters refuse unknown values and leave
// the old one in place; the user and group texts are stored as given.
class Principal : public Obj<IPrincipal> {
 public:
  explicit Principal(DefinitionPtr d) : d_(std::move(d)) {}
  HRESULT STDMETHODCALLTYPE get_UserId(BSTR* v) override { return Out(v, d_->userId); }
  HRESULT STDMETHODCALLTYPE put_UserId(BSTR v) override { d_->userId = In(v); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_LogonType(TASK_LOGON_TYPE* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<TASK_LOGON_TYPE>(d_->logonType);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_LogonType(TASK_LOGON_TYPE v) override {
    // Relies on the logon types being consecutive, from TASK_LOGON_NONE (0) to
    // TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD (6).
    if (v < TASK_LOGON_NONE || v > TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD) return Fail(E_INVALIDARG);
    d_->logonType = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_GroupId(BSTR* v) override { return Out(v, d_->groupId); }
  HRESULT STDMETHODCALLTYPE put_GroupId(BSTR v) override { d_->groupId = In(v); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_RunLevel(TASK_RUNLEVEL_TYPE* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<TASK_RUNLEVEL_TYPE>(d_->runLevel);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_RunLevel(TASK_RUNLEVEL_TYPE v) override {
    if (v != TASK_RUNLEVEL_LUA && v != TASK_RUNLEVEL_HIGHEST) return Fail(E_INVALIDARG);
    d_->runLevel = v;
    return S_OK;
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_IPrincipal; }

 private:
  DefinitionPtr d_;
};

// VARIANT_TRUE is -1, not 1, so a C++ bool has to be mapped rather than cast.
HRESULT Bool(VARIANT_BOOL* out, bool value) {
  if (!out) return E_POINTER;
  *out = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Settings kept as C++ bools and text in the shared definition, and converted at the COM boundary.
class Settings : public Obj<ITaskSettings> {
 public:
  explicit Settings(DefinitionPtr d) : d_(std::move(d)) {}
  HRESULT STDMETHODCALLTYPE get_StartWhenAvailable(VARIANT_BOOL* v) override { return Bool(v, d_->startWhenAvailable); }
  HRESULT STDMETHODCALLTYPE put_StartWhenAvailable(VARIANT_BOOL v) override {
    // Any nonzero value counts as true and is normalised: a caller that puts 1 reads back
    // VARIANT_TRUE, which is -1.
    d_->startWhenAvailable = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RunOnlyIfNetworkAvailable(VARIANT_BOOL* v) override {
    return Bool(v, d_->runOnlyIfNetworkAvailable);
  }
  HRESULT STDMETHODCALLTYPE put_RunOnlyIfNetworkAvailable(VARIANT_BOOL v) override {
    d_->runOnlyIfNetworkAvailable = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* v) override { return Bool(v, d_->enabled); }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override {
    d_->enabled = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR* v) override { return Out(v, d_->executionTimeLimit); }
  // The text is not parsed here. A limit that is not a duration is accepted now and refused by
  // Validate at registration.
  HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR v) override {
    d_->executionTimeLimit = In(v);
    return S_OK;
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_ITaskSettings; }

 private:
  DefinitionPtr d_;
};

// Has no data of its own: interval and duration live in the trigger, so this object stays usable
// after the trigger object is released. Neither text is checked before registration, because the
// rule for one depends on the other.
class Repetition : public Obj<IRepetitionPattern> {
 public:
  explicit Repetition(std::shared_ptr<TriggerData> t) : t_(std::move(t)) {}
  HRESULT STDMETHODCALLTYPE get_Interval(BSTR* v) override { return Out(v, t_->interval); }
  HRESULT STDMETHODCALLTYPE put_Interval(BSTR v) override { t_->interval = In(v); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Duration(BSTR* v) override { return Out(v, t_->duration); }
  HRESULT STDMETHODCALLTYPE put_Duration(BSTR v) override { t_->duration = In(v); return S_OK; }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_IRepetitionPattern; }

 private:
  std::shared_ptr<TriggerData> t_;
};

// A view of one trigger entry that is shared with the definition's list. Daily is the only trigger
// type Triggers creates, so the type is a constant and not stored.
class DailyTrigger : public Obj<IDailyTrigger> {
 public:
  explicit DailyTrigger(std::shared_ptr<TriggerData> t) : t_(std::move(t)) {}
  HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2* v) override {
    if (!v) return E_POINTER;
    *v = TASK_TRIGGER_DAILY;
    return S_OK;
  }
  // Each call makes a new wrapper, but all of them edit the same trigger data.
  HRESULT STDMETHODCALLTYPE get_Repetition(IRepetitionPattern** v) override { return Hand<IRepetitionPattern>(new Repetition(t_), v); }
  HRESULT STDMETHODCALLTYPE get_StartBoundary(BSTR* v) override { return Out(v, t_->startBoundary); }
  HRESULT STDMETHODCALLTYPE put_StartBoundary(BSTR v) override { t_->startBoundary = In(v); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* v) override { return Bool(v, t_->enabled); }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override {
    t_->enabled = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DaysInterval(short* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<short>(t_->daysInterval);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DaysInterval(short v) override {
    // Only the lower bound is enforced here. A value such as 400 is stored and then refused by
    // Validate, whose upper limit is 365.
    if (v < 1) return Fail(E_INVALIDARG);
    t_->daysInterval = v;
    return S_OK;
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_ITrigger || iid == IID_IDailyTrigger; }

 private:
  std::shared_ptr<TriggerData> t_;
};

// A live view of the definition's trigger list: count and items are read from it on each call, so
// triggers created through another wrapper appear too.
class Triggers : public Obj<ITriggerCollection> {
 public:
  explicit Triggers(DefinitionPtr d) : d_(std::move(d)) {}
  HRESULT STDMETHODCALLTYPE get_Count(long* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<long>(d_->triggers.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(long index, ITrigger** v) override {
    // COM collections count from 1. With 2 triggers, index 1 gives triggers[0], index 2 gives
    // triggers[1], and 0 and 3 fail.
    if (index < 1 || index > static_cast<long>(d_->triggers.size())) return Fail(E_INVALIDARG);
    return Hand<ITrigger>(new DailyTrigger(d_->triggers[index - 1]), v);
  }
  HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type, ITrigger** v) override {
    if (!v) return E_POINTER;
    // Refused before anything is added, so an unsupported type leaves the list as it was.
    if (type != TASK_TRIGGER_DAILY) return Fail(E_NOTIMPL);
    auto t = std::make_shared<TriggerData>();
    // The entry joins the definition before the caller has filled it, and the returned object
    // edits that same entry. Releasing the object does not remove the trigger; one left with an
    // empty start boundary makes registration fail.
    d_->triggers.push_back(t);
    return Hand<ITrigger>(new DailyTrigger(t), v);
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_ITriggerCollection; }

 private:
  DefinitionPtr d_;
};

// A view of one action entry shared with the definition. An empty path is accepted here and
// refused by Validate.
class ExecAction : public Obj<IExecAction> {
 public:
  explicit ExecAction(std::shared_ptr<ActionData> a) : a_(std::move(a)) {}
  HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE* v) override {
    if (!v) return E_POINTER;
    *v = TASK_ACTION_EXEC;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* v) override { return Out(v, a_->path); }
  HRESULT STDMETHODCALLTYPE put_Path(BSTR v) override { a_->path = In(v); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Arguments(BSTR* v) override { return Out(v, a_->arguments); }
  HRESULT STDMETHODCALLTYPE put_Arguments(BSTR v) override { a_->arguments = In(v); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_WorkingDirectory(BSTR* v) override { return Out(v, a_->workingDirectory); }
  HRESULT STDMETHODCALLTYPE put_WorkingDirectory(BSTR v) override {
    a_->workingDirectory = In(v);
    return S_OK;
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_IAction || iid == IID_IExecAction; }

 private:
  std::shared_ptr<ActionData> a_;
};

// The action counterpart of Triggers: a live, 1-based view whose Create appends a shared entry at
// once.
class Actions : public Obj<IActionCollection> {
 public:
  explicit Actions(DefinitionPtr d) : d_(std::move(d)) {}
  HRESULT STDMETHODCALLTYPE get_Count(long* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<long>(d_->actions.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(long index, IAction** v) override {
    if (index < 1 || index > static_cast<long>(d_->actions.size())) return Fail(E_INVALIDARG);
    return Hand<IAction>(new ExecAction(d_->actions[index - 1]), v);
  }
  HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE type, IAction** v) override {
    if (!v) return E_POINTER;
    if (type != TASK_ACTION_EXEC) return Fail(E_NOTIMPL);
    // Tested before the push, so 32 actions fit and the 33rd call fails with the list unchanged.
    if (d_->actions.size() >= 32) return Fail(SCHED_E_INVALIDVALUE);  // the scheduler's limit
    auto a = std::make_shared<ActionData>();
    d_->actions.push_back(a);
    return Hand<IAction>(new ExecAction(a), v);
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_IActionCollection; }

 private:
  DefinitionPtr d_;
};

// The root of the wrappers. Its getters build a new object each time, all over the same shared
// data, so parts may be fetched repeatedly and released in any order.
class TaskDefinition : public Obj<ITaskDefinition> {
 public:
  explicit TaskDefinition(DefinitionPtr d) : d_(std::move(d)) {}
  HRESULT STDMETHODCALLTYPE get_RegistrationInfo(IRegistrationInfo** v) override {
    return Hand<IRegistrationInfo>(new RegistrationInfo(d_), v);
  }
  HRESULT STDMETHODCALLTYPE get_Triggers(ITriggerCollection** v) override { return Hand<ITriggerCollection>(new Triggers(d_), v); }
  HRESULT STDMETHODCALLTYPE get_Settings(ITaskSettings** v) override { return Hand<ITaskSettings>(new Settings(d_), v); }
  HRESULT STDMETHODCALLTYPE get_Principal(IPrincipal** v) override { return Hand<IPrincipal>(new Principal(d_), v); }
  HRESULT STDMETHODCALLTYPE get_Actions(IActionCollection** v) override { return Hand<IActionCollection>(new Actions(d_), v); }
  // Rendered from the current data on each call, so the text reflects every edit made so far.
  HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* v) override { return Out(v, ToXml(*d_)); }

  // Not part of the COM interface; RegisterTaskDefinition uses it to reach the data behind the
  // pointer it was given. The reference is valid only while this object lives.
  const Definition& Data() const { return *d_; }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_ITaskDefinition; }

 private:
  DefinitionPtr d_;
};

// Remembers a path, not the task. If the task is deleted, name and path still answer, but the
// definition and XML getters depend on the store and report file not found when it has no task to
// read.
class RegisteredTask : public Obj<IRegisteredTask> {
 public:
  explicit RegisteredTask(std::wstring path) : path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return Out(v, LastComponent(path_)); }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* v) override { return Out(v, path_); }
  HRESULT STDMETHODCALLTYPE get_Definition(ITaskDefinition** v) override {
    auto d = ReadTask(path_);
    if (!d) return FailWin32(ERROR_FILE_NOT_FOUND);
    // The caller gets its own definition. Editing it leaves the stored task untouched until it is
    // registered again with TASK_UPDATE.
    return Hand<ITaskDefinition>(new TaskDefinition(std::make_shared<Definition>(*d)), v);
  }
  HRESULT STDMETHODCALLTYPE get_Xml(BSTR* v) override {
    auto d = ReadTask(path_);
    if (!d) return FailWin32(ERROR_FILE_NOT_FOUND);
    return Out(v, ToXml(*d));
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_IRegisteredTask; }

 private:
  std::wstring path_;
};

// Picks an item of a collection of names: VT_I4 (or another integer) from 1, or VT_BSTR a name.
std::optional<std::wstring> Pick(const std::vector<std::wstring>& names, const VARIANT& index) {
  long at = 0;
  switch (index.vt) {
    case VT_I4: at = index.lVal; break;
    case VT_I2: at = index.iVal; break;
    case VT_BSTR: {
      // Both sides are folded, so the match ignores case. The name is returned in the collection's
      // spelling, not the caller's.
      std::wstring wanted = FoldCase(In(index.bstrVal));
      for (const auto& n : names)
        if (FoldCase(n) == wanted) return n;
      return std::nullopt;
    }
    // Variants other than VT_I4, VT_I2 and VT_BSTR pick nothing, which the collections report as
    // E_INVALIDARG.
    default: return std::nullopt;
  }
  // Index 1 is names[0]; zero, negative and too large values are refused before the subtraction
  // below.
  if (at < 1 || at > static_cast<long>(names.size())) return std::nullopt;
  return names[at - 1];
}

// The root path is itself a backslash, so adding another would double it: root and A give \A,
// while \A and B give \A\B.
std::wstring Child(const std::wstring& folder, const std::wstring& name) {
  return folder == L"\\" ? L"\\" + name : folder + L"\\" + name;
}

// A snapshot of the task names taken at construction. Count and indexes stay stable while a caller
// loops, even if it deletes tasks on the way; tasks registered later need a new collection.
class RegisteredTasks : public Obj<IRegisteredTaskCollection> {
 public:
  explicit RegisteredTasks(std::wstring folder) : folder_(std::move(folder)), names_(Tasks(folder_)) {}
  HRESULT STDMETHODCALLTYPE get_Count(LONG* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<LONG>(names_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, IRegisteredTask** v) override {
    auto name = Pick(names_, index);
    if (!name) return Fail(E_INVALIDARG);
    // Existence is not checked again, so an item deleted since the snapshot still yields an
    // object, whose reads of the store then fail.
    return Hand<IRegisteredTask>(new RegisteredTask(Child(folder_, *name)), v);
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_IRegisteredTaskCollection; }

 private:
  // Must stay declared before names_: members are initialised in declaration order, and names_ is
  // read from folder_ after the argument has been moved into it.
  std::wstring folder_;
  std::vector<std::wstring> names_;
};

class TaskFolder;
// Lets TaskFolders create folders before TaskFolder is complete; the two classes create each
// other.
ITaskFolder* NewFolder(const std::wstring& path);

// The folder counterpart of RegisteredTasks, with the same snapshot behaviour and the same need
// for folder_ to be initialised before names_.
class TaskFolders : public Obj<ITaskFolderCollection> {
 public:
  explicit TaskFolders(std::wstring folder) : folder_(std::move(folder)), names_(SubFolders(folder_)) {}
  HRESULT STDMETHODCALLTYPE get_Count(LONG* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<LONG>(names_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, ITaskFolder** v) override {
    auto name = Pick(names_, index);
    if (!name) return Fail(E_INVALIDARG);
    return Hand<ITaskFolder>(NewFolder(Child(folder_, *name)), v);
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_ITaskFolderCollection; }

 private:
  std::wstring folder_;
  std::vector<std::wstring> names_;
};

// Checks what the scheduler checks before it stores a definition.
HRESULT Validate(const Definition& d) {
  // A definition needs at least one action, and every action a path. Triggers are optional: with
  // none, the loop below does nothing.
  if (d.actions.empty()) return SCHED_E_MISSINGNODE;
  for (const auto& a : d.actions)
    if (a->path.empty()) return SCHED_E_MISSINGNODE;
  for (const auto& t : d.triggers) {
    if (t->startBoundary.empty()) return SCHED_E_MISSINGNODE;
    if (!ParseBoundary(t->startBoundary)) return SCHED_E_INVALIDVALUE;
    if (t->daysInterval < 1 || t->daysInterval > 365) return SCHED_E_INVALIDVALUE;
    // Declared inside the loop so that one trigger's interval cannot satisfy the check on another
    // trigger's duration.
    std::optional<long long> interval, duration;
    if (!t->interval.empty()) {
      interval = ParseDuration(t->interval);
      // From one minute to 31 days, in seconds: 60 and 2678400 pass, 59 and 2678401 fail.
      if (!interval || *interval < 60 || *interval > 31 * 86400LL) return SCHED_E_INVALIDVALUE;
    }
    if (!t->duration.empty()) {
      duration = ParseDuration(t->duration);
      // A duration needs an interval and may not be shorter than it: 300 seconds with an interval
      // of 600 fails. An interval without a duration is accepted.
      if (!duration || !interval || *duration < *interval) return SCHED_E_INVALIDVALUE;
    }
  }
  // An empty limit is allowed; a non-empty one has to parse, with no range applied.
  if (!d.executionTimeLimit.empty() && !ParseDuration(d.executionTimeLimit)) return SCHED_E_INVALIDVALUE;
  return S_OK;
}

// Tests the opening only: one of the SDDL section letters O, G, D or S, then a colon. "D:" passes,
// "D" and "X:" fail, and the rest is not parsed. The size test must come first, since it guards
// both character reads.
bool ValidSddl(const std::wstring& sddl) {
  if (sddl.empty()) return true;
  return sddl.size() >= 2 && (sddl[1] == L':') && std::wstring(L"OGDS").find(sddl[0]) != std::wstring::npos;
}

// A folder known by its path. Its operations run in stages: scripted fault, arguments, elevation
// for changes, state of the store, then the change. That order decides which error a caller sees
// when several apply, so keep it when adding checks.
class TaskFolder : public Obj<ITaskFolder> {
 public:
  explicit TaskFolder(std::wstring path) : path_(std::move(path)) {}

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return Out(v, LastComponent(path_)); }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* v) override { return Out(v, path_); }

  HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    if (HRESULT f = Scripted("GetFolder"); FAILED(f)) return Fail(f);
    // The path is resolved against this folder, not against the root.
    auto full = JoinTaskPath(path_, In(path));
    if (!full) return FailWin32(ERROR_INVALID_NAME);
    if (!FolderExists(*full)) return FailWin32(ERROR_FILE_NOT_FOUND);
    return Hand<ITaskFolder>(NewFolder(StoredPath(*full)), v);
  }

  HRESULT STDMETHODCALLTYPE GetFolders(LONG flags, ITaskFolderCollection** v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    if (HRESULT f = Scripted("GetFolders"); FAILED(f)) return Fail(f);
    if (flags != 0) return Fail(E_INVALIDARG);
    // The folder may have been deleted since this object was made, so its path is checked again.
    if (!FolderExists(path_)) return FailWin32(ERROR_FILE_NOT_FOUND);
    return Hand<ITaskFolderCollection>(new TaskFolders(path_), v);
  }

  HRESULT STDMETHODCALLTYPE CreateFolder(BSTR name, VARIANT sddl, ITaskFolder** v) override {
    // The output is optional here: a caller may create a folder without asking for the object.
    if (v) *v = nullptr;
    if (HRESULT f = Scripted("CreateFolder"); FAILED(f)) return Fail(f);
    auto sd = VariantText(sddl);
    if (!sd) return Fail(E_INVALIDARG);
    if (!ValidSddl(*sd)) return FailWin32(ERROR_INVALID_SECURITY_DESCR);
    auto full = JoinTaskPath(path_, In(name));
    // A name that resolves to the root is refused, since the root cannot be created as a child.
    if (!full || *full == L"\\") return FailWin32(ERROR_INVALID_NAME);
    if (!Elevated()) return Fail(E_ACCESSDENIED);
    // Folders and tasks share one namespace, so a task of that name blocks the folder as well.
    if (FolderExists(*full) || TaskExists(*full)) return FailWin32(ERROR_ALREADY_EXISTS);
    // One level is made at a time: \A\B needs \A to exist already.
    if (!FolderExists(ParentPath(*full))) return FailWin32(ERROR_PATH_NOT_FOUND);
    if (!MakeFolder(*full)) return FailWin32(ERROR_ACCESS_DENIED);
    ITaskFolder* made = NewFolder(StoredPath(*full));
    if (!v) {
      // Nobody will receive the object, so its only reference is dropped here; the folder stays in
      // the store.
      made->Release();
      return S_OK;
    }
    *v = made;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR name, LONG flags) override {
    if (HRESULT f = Scripted("DeleteFolder"); FAILED(f)) return Fail(f);
    if (flags != 0) return Fail(E_INVALIDARG);
    auto full = JoinTaskPath(path_, In(name));
    if (!full) return FailWin32(ERROR_INVALID_NAME);
    if (*full == L"\\") return Fail(E_INVALIDARG);
    if (!Elevated()) return Fail(E_ACCESSDENIED);
    if (!FolderExists(*full)) return FailWin32(ERROR_FILE_NOT_FOUND);
    // Deletion is not recursive: the caller must first remove the tasks and subfolders.
    if (!SubFolders(*full).empty() || !Tasks(*full).empty()) return FailWin32(ERROR_DIR_NOT_EMPTY);
    if (!RemoveFolder(*full)) return FailWin32(ERROR_ACCESS_DENIED);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask** v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    if (HRESULT f = Scripted("GetTask"); FAILED(f)) return Fail(f);
    auto full = JoinTaskPath(path_, In(path));
    if (!full) return FailWin32(ERROR_INVALID_NAME);
    if (!TaskExists(*full)) return FailWin32(ERROR_FILE_NOT_FOUND);
    return Hand<IRegisteredTask>(new RegisteredTask(StoredPath(*full)), v);
  }

  HRESULT STDMETHODCALLTYPE GetTasks(LONG flags, IRegisteredTaskCollection** v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    if (HRESULT f = Scripted("GetTasks"); FAILED(f)) return Fail(f);
    // TASK_ENUM_HIDDEN is the one flag accepted; any other bit fails the call.
    if (flags & ~TASK_ENUM_HIDDEN) return Fail(E_INVALIDARG);
    if (!FolderExists(path_)) return FailWin32(ERROR_FILE_NOT_FOUND);
    return Hand<IRegisteredTaskCollection>(new RegisteredTasks(path_), v);
  }

  HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG flags) override {
    if (HRESULT f = Scripted("DeleteTask"); FAILED(f)) return Fail(f);
    if (flags != 0) return Fail(E_INVALIDARG);
    auto full = JoinTaskPath(path_, In(name));
    if (!full || *full == L"\\") return FailWin32(ERROR_INVALID_NAME);
    if (!Elevated()) return Fail(E_ACCESSDENIED);
    if (!TaskExists(*full)) return FailWin32(ERROR_FILE_NOT_FOUND);
    if (!RemoveTask(*full)) return FailWin32(ERROR_ACCESS_DENIED);
    return S_OK;
  }

  // Checks the arguments, copies and validates the definition, settles create against update,
  // applies the overrides and writes. The store is not changed before WriteTask, so an earlier
  // failure leaves it as it was. The returned object is optional.
  HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags, VARIANT userId,
                                                   VARIANT password, TASK_LOGON_TYPE logonType, VARIANT sddl,
                                                   IRegisteredTask** v) override {
    if (v) *v = nullptr;
    if (HRESULT f = Scripted("RegisterTaskDefinition"); FAILED(f)) return Fail(f);
    if (!definition) return Fail(E_POINTER);
    auto user = VariantText(userId);
    auto secret = VariantText(password);
    auto sd = VariantText(sddl);
    if (!user || !secret || !sd) return Fail(E_INVALIDARG);
    if (!ValidSddl(*sd)) return FailWin32(ERROR_INVALID_SECURITY_DESCR);
    if (logonType < TASK_LOGON_NONE || logonType > TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD)
      return Fail(SCHED_E_INVALIDVALUE);
    // Only a password logon insists on a password. The text is tested for presence and never
    // copied into the definition.
    if (logonType == TASK_LOGON_PASSWORD && secret->empty()) return Fail(E_INVALIDARG);
    // At least one of create, update and validate-only must be set, and no bit outside the known
    // ones. TASK_DISABLE (8) alone fails; with TASK_CREATE (2), making 0xA, it passes.
    if ((flags & (TASK_CREATE | TASK_UPDATE | TASK_VALIDATE_ONLY)) == 0 ||
        (flags & ~(TASK_VALIDATE_ONLY | TASK_CREATE_OR_UPDATE | TASK_DISABLE)))
      return Fail(E_INVALIDARG);
    // The data is reachable only through this class, so another implementation of ITaskDefinition
    // is refused.
    auto* ours = dynamic_cast<TaskDefinition*>(definition);
    if (!ours) return Fail(E_INVALIDARG);
    // A copy, so the overrides below do not leak into the caller's definition, which it may
    // register again. Triggers and actions are shared pointers, so the copy still shares those
    // entries; do not edit them here.
    Definition d = ours->Data();
    if (HRESULT bad = Validate(d); FAILED(bad)) return Fail(bad);
    auto full = JoinTaskPath(path_, In(path));
    if (!full || *full == L"\\") return FailWin32(ERROR_INVALID_NAME);
    // Validation ends before the elevation and store checks, so it works without elevation and
    // says nothing about whether the task exists. The output stays null.
    if (flags & TASK_VALIDATE_ONLY) return S_OK;
    if (!Elevated()) return Fail(E_ACCESSDENIED);
    if (!FolderExists(ParentPath(*full))) return FailWin32(ERROR_PATH_NOT_FOUND);
    if (FolderExists(*full)) return FailWin32(ERROR_ALREADY_EXISTS);
    bool exists = TaskExists(*full);
    // An existing task needs TASK_UPDATE and a new one TASK_CREATE; with both flags set, either
    // case goes through.
    if (exists && !(flags & TASK_UPDATE)) return FailWin32(ERROR_ALREADY_EXISTS);
    if (!exists && !(flags & TASK_CREATE)) return FailWin32(ERROR_FILE_NOT_FOUND);
    // An empty user or TASK_LOGON_NONE keeps what the definition already says; other values
    // override it.
    if (!user->empty()) d.userId = *user;
    if (logonType != TASK_LOGON_NONE) d.logonType = logonType;
    if (flags & TASK_DISABLE) d.enabled = false;
    // An existing task is written under its stored path. A new one has none yet, so its path joins
    // the parent's stored path and the last component of the requested one.
    std::wstring stored = exists ? StoredPath(*full) : Child(StoredPath(ParentPath(*full)), LastComponent(*full));
    d.uri = stored;
    if (!WriteTask(stored, d)) return FailWin32(ERROR_ACCESS_DENIED);
    // Reached only after a successful write over an existing task; a failed write returns first.
    if (exists) ForgetRun(stored);
    IRegisteredTask* task = new RegisteredTask(stored);
    if (!v) {
      task->Release();
      return S_OK;
    }
    *v = task;
    return S_OK;
  }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_ITaskFolder; }

 private:
  std::wstring path_;
};

ITaskFolder* NewFolder(const std::wstring& path) { return new TaskFolder(path); }

bool ThisMachine(const std::wstring& server) {
  if (server.empty()) return true;
  std::wstring s = FoldCase(server);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // \\HOST becomes the folded form of HOST.
  if (s.rfind(L"\\\\", 0) == 0) s = s.substr(2);
  if (s == FoldCase(L"localhost") || s == L"127.0.0.1" || s == L".") return true;
  auto name = MachineFact("/computer_name", "");
  return name.is_string() && FoldCase(FromUtf8(name.get<std::string>())) == s;
}

// The entry point. GetFolder and NewTask fail until Connect has succeeded on this same object; the
// folders and definitions it hands out do not check the connection again.
class TaskService : public Obj<ITaskService> {
 public:
  HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    if (!connected_) return FailWin32(ERROR_ONLY_IF_CONNECTED);
    if (HRESULT f = Scripted("GetFolder"); FAILED(f)) return Fail(f);
    // A null or empty path means the root.
    auto full = JoinTaskPath(L"\\", In(path).empty() ? std::wstring(L"\\") : In(path));
    if (!full) return FailWin32(ERROR_INVALID_NAME);
    // Must come before the existence test, so that asking for the root works on a store where it
    // has not been made yet.
    if (*full == L"\\") MakeFolder(L"\\");  // the root always exists
    if (!FolderExists(*full)) return FailWin32(ERROR_FILE_NOT_FOUND);
    return Hand<ITaskFolder>(NewFolder(StoredPath(*full)), v);
  }

  HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, ITaskDefinition** v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    if (!connected_) return FailWin32(ERROR_ONLY_IF_CONNECTED);
    if (HRESULT f = Scripted("NewTask"); FAILED(f)) return Fail(f);
    if (flags != 0) return Fail(E_INVALIDARG);
    // Starts from a default definition that belongs to the caller alone and reaches the store only
    // through RegisterTaskDefinition.
    return Hand<ITaskDefinition>(new TaskDefinition(std::make_shared<Definition>()), v);
  }

  HRESULT STDMETHODCALLTYPE Connect(VARIANT serverName, VARIANT user, VARIANT domain, VARIANT password) override {
    if (HRESULT f = Scripted("Connect"); FAILED(f)) return Fail(f);
    auto server = VariantText(serverName);
    // User, domain and password are checked only for being empty or text; their values are not
    // compared with anything.
    if (!server || !VariantText(user) || !VariantText(domain) || !VariantText(password)) return Fail(E_INVALIDARG);
    if (!ThisMachine(*server)) return FailWin32(ERROR_BAD_NETPATH);
    // Set last, after all checks. Nothing resets it, so a later failed Connect leaves an earlier
    // connection in force.
    connected_ = true;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* v) override { return Bool(v, connected_); }

 protected:
  bool Answers(REFIID iid) const override { return iid == IID_ITaskService; }

 private:
  bool connected_ = false;
};

}  // namespace

// The new object starts with one reference and a successful query adds the caller's. Releasing the
// first leaves exactly one on success; if the query fails the count drops to 0 and the object is
// deleted, so both paths need the Release.
HRESULT CreateTaskService(REFIID iid, void** object) {
  auto* service = new TaskService();
  HRESULT hr = service->QueryInterface(iid, object);
  service->Release();
  return hr;
}

}  // namespace winsim::detail
