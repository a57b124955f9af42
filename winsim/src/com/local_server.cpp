// Local servers: class objects published to the other processes of the machine on a Unix
// socket, activation that connects to them or starts the registered server, and calls carried
// to the server's apartment thread through its message queue.
//
// One connection is one client object. Requests and answers are JSON lines:
//   {"op":"create","iid":"{...}"}           -> {"hr":0}
//   {"op":"ids","names":["Update"]}          -> {"hr":0,"ids":[2]}
//   {"op":"invoke","dispid":2,"flags":1,"args":[{"vt":3,"v":1}]} -> {"hr":0,"result":{"vt":0}}
//   {"op":"typeinfocount"}                   -> {"hr":0,"count":1}
//   {"op":"typeinfo","index":0,"lcid":0}     -> {"hr":0,"type":{...the whole table...}}
//   {"op":"release"}                         (the connection closes)
#include "winsim/comserver.h"

#include "com/local_server.h"
#include "com/type_table.h"
#include "internal/bounded_json.h"
#include "winsim/machine.h"
#include "winsim/process.h"
#include "winsim/registry.h"
#include "winsim/strings.h"
#include "winsim/timefn.h"
#include "winsim/winuser.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

using nlohmann::json;

namespace {

using winsim::detail::GuidText;

const UINT kRunCallMessage = WM_APP + 0x3C0;
const wchar_t kCallWindowClass[] = L"WinsimComCallWindow";
const DWORD COM_RIGHTS_EXECUTE = 1;
const BYTE kAccessAllowedAce = 0;
const BYTE kAccessDeniedAce = 1;
const HRESULT RPC_E_INVALID_DATA = static_cast<HRESULT>(0x8001000F);

// ---- values on the wire ----

json VariantToJson(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return {{"vt", VT_I2}, {"v", v.iVal}};
    case VT_I4: return {{"vt", VT_I4}, {"v", v.lVal}};
    case VT_UI4: return {{"vt", VT_UI4}, {"v", v.ulVal}};
    case VT_BOOL: return {{"vt", VT_BOOL}, {"v", v.boolVal != VARIANT_FALSE}};
    case VT_BSTR:
      return {{"vt", VT_BSTR},
              {"v", v.bstrVal ? winsim::ToUtf8(std::wstring(v.bstrVal, SysStringLen(v.bstrVal))) : std::string()}};
    default: return {{"vt", VT_EMPTY}};
  }
}

// An integer member within [low, high]; std::invalid_argument for anything else.
long long IntegerOf(const json& j, long long low, long long high, const char* member = "v") {
  const json& value = j.at(member);
  if (!value.is_number_integer()) throw std::invalid_argument("not an integer");
  const long long n = value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(high)
                          ? high + 1
                          : value.get<long long>();
  if (n < low || n > high) throw std::invalid_argument("out of range");
  return n;
}

long long IntegerMember(const json& j, const char* member, long long fallback, long long low, long long high) {
  return j.contains(member) ? IntegerOf(j, low, high, member) : fallback;
}

// false for a type that cannot cross between processes; std::invalid_argument (or the JSON
// library's errors) for a value that does not fit its type.
bool JsonToVariant(const json& j, VARIANT* v) {
  VariantInit(v);
  const int vt = j.contains("vt") ? static_cast<int>(IntegerOf(j, 0, 0xFFFF, "vt")) : VT_EMPTY;
  switch (vt) {
    case VT_EMPTY: return true;
    case VT_I2: v->vt = VT_I2, v->iVal = static_cast<SHORT>(IntegerOf(j, INT16_MIN, INT16_MAX)); return true;
    case VT_I4: v->vt = VT_I4, v->lVal = static_cast<LONG>(IntegerOf(j, INT32_MIN, INT32_MAX)); return true;
    case VT_UI4: v->vt = VT_UI4, v->ulVal = static_cast<ULONG>(IntegerOf(j, 0, UINT32_MAX)); return true;
    case VT_BOOL: v->vt = VT_BOOL, v->boolVal = j.at("v").get<bool>() ? VARIANT_TRUE : VARIANT_FALSE; return true;
    case VT_BSTR: {
      std::wstring text = winsim::FromUtf8(j.at("v").get<std::string>());
      v->vt = VT_BSTR;
      v->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      return true;
    }
    default: return false;
  }
}

bool ParseGuid(const std::string& text, GUID* g) {
  return SUCCEEDED(CLSIDFromString(winsim::FromUtf8(text).c_str(), g));
}

// ---- sockets ----

bool WriteLine(int fd, const json& message) {
  std::string s = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// What a read from the other side gave: a message, a line that is none, or nothing more.
enum class Line { Message, Malformed, Gone };

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Gone when the peer has gone, sends a line without end, or sends nothing for idleMs (when not
  // negative); a line that is not JSON, or nests deeper than the bound, is Malformed and the next
  // one may follow.
  Line Read(json* message, int idleMs = -1) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        try {
          *message = winsim::detail::ParseBoundedJson(line);
          return Line::Message;
        } catch (const std::exception&) {
          return Line::Malformed;
        }
      }
      if (buffer_.size() > (1u << 20)) return Line::Gone;
      if (idleMs >= 0) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, idleMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Line::Gone;
      }
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Line::Gone;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // A message; false when the peer has gone or sent something else.
  bool Next(json* message) { return Read(message) == Line::Message; }

 private:
  int fd_;
  std::string buffer_;
};

bool MakeAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// ---- the server's apartment thread ----

struct CallQueue {
  std::mutex lock;
  std::deque<std::function<void()>> tasks;
};

LRESULT CALLBACK CallWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != kRunCallMessage) return DefWindowProcW(hwnd, msg, wParam, lParam);
  auto* queue = reinterpret_cast<CallQueue*>(lParam);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> hold(queue->lock);
      if (queue->tasks.empty()) break;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    task();
  }
  return 0;
}

// The hidden window of a thread that serves classes, as COM keeps one per apartment.
struct Apartment {
  HWND window = nullptr;
  CallQueue* queue = nullptr;
};

// ---- published classes ----

struct Published {
  CLSID clsid{};
  IUnknown* factory = nullptr;
  DWORD flags = 0;
  DWORD thread = 0;
  Apartment apartment;
  bool local = false;
  bool suspended = true;
  int listenFd = -1;
  int folderFd = -1;  // the endpoints' folder, which path names through
  std::string path;
  // The socket file this registration made: a later server of the class may have put its own
  // in its place, and that one is not this registration's to take away.
  dev_t device = 0;
  ino_t inode = 0;
  std::thread acceptor;
};

std::mutex g_lock;
// Kept through the exit, never destroyed: a thread still at work while the program's destructors
// run keeps reaching the system's state, as it does on Windows until the process is torn down.
std::map<DWORD, std::shared_ptr<Published>>& g_classes = *new std::map<DWORD, std::shared_ptr<Published>>;
DWORD g_nextCookie = 1;
std::atomic<ULONG> g_serverRefs{0};
std::atomic<bool> g_serverStopping{false};
thread_local Apartment t_apartment;

bool EnsureApartmentWindow() {
  if (t_apartment.window) return true;
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CallWindowProc;
    wc.lpszClassName = kCallWindowClass;
    RegisterClassExW(&wc);
  });
  HWND hwnd = CreateWindowExW(0, kCallWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!hwnd) return false;
  t_apartment.window = hwnd;
  t_apartment.queue = new CallQueue;  // lives with the thread's window until the process ends
  return true;
}

// Runs the function on the apartment thread, inside whatever loop it pumps, and waits for it.
// false when the thread's window is gone (the server is ending).
bool RunOnApartment(const Apartment& apartment, std::function<void()> function) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard<std::mutex> hold(apartment.queue->lock);
    apartment.queue->tasks.push_back([function, done] {
      function();
      done->set_value();
    });
  }
  if (!PostMessageW(apartment.window, kRunCallMessage, 0, reinterpret_cast<LPARAM>(apartment.queue))) return false;
  finished.wait();
  return true;
}

// ---- who calls ----

std::vector<std::string> SidsOfPeer(uid_t uid) {
  std::vector<std::string> sids = {"S-1-1-0", "S-1-5-11", "S-1-5-4"};
  if (uid == geteuid()) {
    sids.push_back(winsim::ToUtf8(winsim::UserSid()));
    sids.push_back("S-1-5-32-544");
    sids.push_back("S-1-5-10");  // the server's own identity (principal self)
  } else {
    // A user of the host other than the machine's: a user of its own, in no group of the machine.
    sids.push_back("S-1-5-21-1000-1000-1000-" + std::to_string(100000 + uid));
  }
  return sids;
}

std::string SidText(const BYTE* sid, size_t available) {
  if (available < 8) return "";
  BYTE count = sid[1];
  if (available < 8 + 4u * count) return "";
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (BYTE i = 0; i < count; ++i) {
    uint32_t sub;
    std::memcpy(&sub, sid + 8 + 4 * i, 4);
    text += "-" + std::to_string(sub);
  }
  return text;
}

std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* name) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return L"";
  wchar_t buf[1024] = {0};
  DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
  LSTATUS st = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return L"";
  return std::wstring(buf, size / sizeof(wchar_t)).c_str();
}

// The access list of the class's AppID admits the peer for COM execute rights. Without an
// AppID or an AccessPermission only the server's own user is admitted.
bool AccessAllowed(REFCLSID clsid, uid_t uid) {
  std::wstring clsidText = winsim::FromUtf8(GuidText(clsid));
  std::wstring appId = ReadString(HKEY_CLASSES_ROOT, L"CLSID\\" + clsidText, L"AppID");
  std::vector<BYTE> sd;
  if (!appId.empty()) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Classes\\AppID\\" + appId).c_str(), 0, KEY_READ, &h) ==
        ERROR_SUCCESS) {
      DWORD size = 0, type = 0;
      if (RegQueryValueExW(h, L"AccessPermission", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
          type == REG_BINARY && size >= 20) {
        sd.resize(size);
        if (RegQueryValueExW(h, L"AccessPermission", nullptr, &type, sd.data(), &size) != ERROR_SUCCESS) sd.clear();
      }
      RegCloseKey(h);
    }
  }
  if (sd.empty()) return uid == geteuid();

  uint32_t daclOffset;
  std::memcpy(&daclOffset, sd.data() + 16, 4);
  // Counted in the descriptor's size, so that no offset wraps past the check.
  if (daclOffset == 0 || static_cast<size_t>(daclOffset) + 8 > sd.size()) return false;
  const BYTE* acl = sd.data() + daclOffset;
  uint16_t aceCount;
  std::memcpy(&aceCount, acl + 4, 2);
  const std::vector<std::string> peer = SidsOfPeer(uid);
  size_t at = daclOffset + 8;
  for (uint16_t i = 0; i < aceCount && at + 8 <= sd.size(); ++i) {
    BYTE type = sd[at];
    uint16_t aceSize;
    std::memcpy(&aceSize, sd.data() + at + 2, 2);
    if (aceSize < 8 || at + aceSize > sd.size()) return false;
    uint32_t mask;
    std::memcpy(&mask, sd.data() + at + 4, 4);
    std::string sid = SidText(sd.data() + at + 8, aceSize - 8);
    bool matches = std::find(peer.begin(), peer.end(), sid) != peer.end();
    if (matches && (mask & COM_RIGHTS_EXECUTE)) {
      if (type == kAccessDeniedAce) return false;
      if (type == kAccessAllowedAce) return true;
    }
    at += aceSize;
  }
  return false;
}

// ---- replies owed ----

// A call that has run on its apartment owes its client the reply until the connection's thread
// has sent it. A server that revokes its class right after such a call (an application told to
// quit) waits for those replies, as a Windows server's channel has sent them by then.
std::mutex g_owedLock;
std::condition_variable& g_owedPaid = *new std::condition_variable;
int g_owed = 0;

void OweReply() {
  std::lock_guard<std::mutex> hold(g_owedLock);
  ++g_owed;
}

void PayReply() {
  std::lock_guard<std::mutex> hold(g_owedLock);
  --g_owed;
  g_owedPaid.notify_all();
}

void WaitForOwedReplies() {
  std::unique_lock<std::mutex> hold(g_owedLock);
  g_owedPaid.wait_for(hold, std::chrono::seconds(2), [] { return g_owed <= 0; });
}

// ---- one client connection, on the server ----

// The arguments of an invoke request, in the caller's order; std::invalid_argument for anything
// that is not a list of values of the types that cross (what was made so far is freed).
std::vector<VARIANT> ArgumentsOf(const json& request, bool* valid) {
  std::vector<VARIANT> args;
  *valid = true;
  if (!request.contains("args")) return args;
  const json& given = request["args"];
  if (!given.is_array()) throw std::invalid_argument("args is not a list");
  try {
    for (const auto& a : given) {
      if (!a.is_object()) throw std::invalid_argument("an argument is not an object");
      VARIANT v;
      *valid = JsonToVariant(a, &v) && *valid;
      args.push_back(v);
    }
  } catch (...) {
    for (auto& v : args) VariantClear(&v);
    throw;
  }
  return args;
}

std::vector<std::wstring> NamesOf(const json& request) {
  std::vector<std::wstring> names;
  if (!request.contains("names")) return names;
  const json& given = request["names"];
  if (!given.is_array()) throw std::invalid_argument("names is not a list");
  for (const auto& n : given) names.push_back(winsim::FromUtf8(n.get<std::string>()));
  return names;
}

// A connection that holds no object yet costs a slot and a thread but stands for no reference:
// it gets a time limit, and when every slot is taken the one silent the longest gives its slot to
// the next caller. One that holds an object is a client's reference and stays while it lives.
constexpr int kIdleConnectionMs = 10000;
constexpr auto kEvictableAfter = std::chrono::seconds(1);

class IdleConnections {
 public:
  void Add(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    since_[fd] = std::chrono::steady_clock::now();
  }
  // Before the connection's descriptor is closed, or once it holds an object.
  void Remove(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    since_.erase(fd);
  }
  // Ends the connection silent the longest, if one has been for a while; its thread then ends
  // and gives its slot back.
  bool EvictOldest() {
    std::lock_guard<std::mutex> hold(lock_);
    auto oldest = since_.end();
    for (auto it = since_.begin(); it != since_.end(); ++it)
      if (oldest == since_.end() || it->second < oldest->second) oldest = it;
    if (oldest == since_.end() || std::chrono::steady_clock::now() - oldest->second < kEvictableAfter) return false;
    shutdown(oldest->first, SHUT_RDWR);  // still open: its thread removes it before closing it
    since_.erase(oldest);
    return true;
  }

 private:
  std::mutex lock_;
  std::map<int, std::chrono::steady_clock::time_point> since_;
};

IdleConnections& Idle() {
  static IdleConnections& idle = *new IdleConnections;
  return idle;
}

void ServeConnection(std::shared_ptr<Published> cls, int fd) {
  LineReader reader(fd);
  IDispatch* object = nullptr;
  bool serverLock = false;
  Idle().Add(fd);
  for (;;) {
    json request;
    const Line line = reader.Read(&request, object || serverLock ? -1 : kIdleConnectionMs);
    if (line == Line::Gone) break;
    Idle().Remove(fd);  // a request in hand is not idle, however long its call takes
    json reply = {{"hr", S_OK}};
    bool owed = false;
    bool release = false;
    // Runs the request's work on the object's apartment; from its end the reply is owed.
    auto call = [&](const std::function<void()>& work) {
      return RunOnApartment(cls->apartment, [&] {
        work();
        OweReply();
        owed = true;
      });
    };
    // Whatever the caller sent is read with its types checked: a request of another shape gets
    // an error answer, and the server goes on.
    try {
      if (line == Line::Malformed || !request.is_object()) throw std::invalid_argument("not a request");
      const std::string op = request.value("op", "");
      if (op == "create" && !object) {
        GUID iid{};
        HRESULT hr = S_OK;
        if (g_serverStopping.load() || cls->suspended) {
          hr = CO_E_SERVER_STOPPING;
        } else if (!ParseGuid(request.value("iid", ""), &iid)) {
          hr = E_INVALIDARG;
        } else {
          bool ran = call([&] {
            IClassFactory* factory = nullptr;
            hr = cls->factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
            if (FAILED(hr)) return;
            IUnknown* created = nullptr;
            hr = factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&created));
            factory->Release();
            if (FAILED(hr)) return;
            hr = created->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object));
            created->Release();
          });
          if (!ran) hr = CO_E_SERVER_STOPPING;
          if (SUCCEEDED(hr)) {
            CoAddRefServerProcess();
            serverLock = true;
          }
        }
        reply["hr"] = hr;
      } else if (op == "ids" && object) {
        std::vector<std::wstring> names = NamesOf(request);
        std::vector<LPOLESTR> pointers;
        for (auto& n : names) pointers.push_back(n.data());
        std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
        HRESULT hr = S_OK;
        call([&] {
          hr = object->GetIDsOfNames(IID_IUnknown, pointers.data(), static_cast<UINT>(pointers.size()), 0, ids.data());
        });
        reply = {{"hr", hr}, {"ids", ids}};
      } else if (op == "invoke" && object) {
        const auto dispid = static_cast<DISPID>(IntegerMember(request, "dispid", DISPID_UNKNOWN, INT32_MIN, INT32_MAX));
        const auto flags = static_cast<WORD>(IntegerMember(request, "flags", DISPATCH_METHOD, 0, 0xFFFF));
        // Arguments cross as values: the server's copies are freed when the call returns.
        bool valid = true;
        std::vector<VARIANT> args = ArgumentsOf(request, &valid);
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = DISP_E_TYPEMISMATCH;
        if (valid) {
          DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
          call([&] { hr = object->Invoke(dispid, IID_IUnknown, 0, flags, &params, &result, nullptr, nullptr); });
        }
        reply = {{"hr", hr}, {"result", VariantToJson(result)}};
        VariantClear(&result);
        for (auto& v : reversed) VariantClear(&v);
      } else if (op == "typeinfocount" && object) {
        UINT count = 0;
        HRESULT hr = S_OK;
        call([&] { hr = object->GetTypeInfoCount(&count); });
        reply = {{"hr", hr}, {"count", count}};
      } else if (op == "typeinfo" && object) {
        // The type information crosses whole, read on the apartment thread through the object's
        // own ITypeInfo, which stays here.
        const auto index = static_cast<UINT>(IntegerMember(request, "index", 0, 0, UINT32_MAX));
        const auto lcid = static_cast<LCID>(IntegerMember(request, "lcid", 0, 0, UINT32_MAX));
        HRESULT hr = S_OK;
        json table;
        call([&] {
          ITypeInfo* info = nullptr;
          hr = object->GetTypeInfo(index, lcid, &info);
          if (SUCCEEDED(hr) && info) table = winsim::detail::ReadTypeTable(info);
          if (info) info->Release();
        });
        reply = {{"hr", hr}};
        if (SUCCEEDED(hr) && !table.is_null()) reply["type"] = table;
      } else if (op == "release") {
        release = true;
      } else {
        reply["hr"] = E_UNEXPECTED;
      }
    } catch (const std::exception&) {
      reply = {{"hr", E_INVALIDARG}};
    }
    if (release) {
      if (owed) PayReply();
      break;
    }
    const bool sent = WriteLine(fd, reply);
    if (owed) PayReply();
    if (!sent) break;
    if (!object && !serverLock) Idle().Add(fd);
  }
  // The client released its object, or it has gone: its reference and its lock go with it.
  if (serverLock) CoReleaseServerProcess();
  if (object) RunOnApartment(cls->apartment, [&] { object->Release(); });
  Idle().Remove(fd);
  close(fd);
}

// Connections served at once, each on a thread of its own; one more is told the server is busy.
constexpr int kMaxConnections = 64;
std::atomic<int> g_connections{0};
const HRESULT kServerTooBusy = static_cast<HRESULT>(0x800706BB);  // RPC_S_SERVER_TOO_BUSY

// A caller that is not served is told why at once, on the accepting thread: no thread and no
// wait is spent on it. What it sent so far is read away first, so that its side reads the
// answer rather than a reset.
void Refuse(int fd, HRESULT why) {
  const std::string line = json({{"hr", why}}).dump() + "\n";
  (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  char drain[4096];
  while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  close(fd);
}

void AcceptLoop(std::shared_ptr<Published> cls, int listenFd) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory for a while (a flood of callers): the class stays served.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;  // the class was revoked
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !AccessAllowed(cls->clsid, cred.uid)) {
      Refuse(fd, E_ACCESSDENIED);
      continue;
    }
    if (++g_connections > kMaxConnections && !Idle().EvictOldest()) {
      --g_connections;
      Refuse(fd, kServerTooBusy);
      continue;
    }
    try {
      std::thread([cls, fd] {
        ServeConnection(cls, fd);
        --g_connections;
      }).detach();
    } catch (const std::exception&) {
      --g_connections;
      close(fd);
    }
  }
}

// The folder of the machine's endpoints, <root>/com, opened as a path: it must belong to the
// machine folder's owner and let nobody else write, or whoever made it could put a socket of
// its own at a class's name. The server (ours) makes it; -1 when it is not such a folder.
int OpenEndpointFolder(bool server) {
  const std::string root = winsim::MachineRoot();
  const std::string folder = root + "/com";
  if (server) mkdir(folder.c_str(), 0755);
  const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat own {}, top {};
  if (fstat(fd, &own) != 0 || stat(root.c_str(), &top) != 0 || own.st_uid != top.st_uid ||
      (server && own.st_uid != geteuid()) || (own.st_mode & 0022)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The socket's name: its full path when a socket address holds it, else through the opened
// folder, which is short whatever the root's length.
std::string EndpointThrough(int folderFd, REFCLSID clsid) {
  const std::string full = winsim::detail::ClassEndpointPath(clsid);
  if (full.size() < sizeof(sockaddr_un{}.sun_path)) return full;
  return "/proc/self/fd/" + std::to_string(folderFd) + full.substr(full.rfind('/'));
}

bool Publish(const std::shared_ptr<Published>& cls) {
  const int folder = OpenEndpointFolder(true);
  if (folder < 0) return false;
  const std::string path = EndpointThrough(folder, cls->clsid);
  sockaddr_un addr;
  socklen_t len;
  int fd = MakeAddress(path, &addr, &len) ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0) {
    close(folder);
    return false;
  }
  unlink(path.c_str());
  // Callers of every user reach the socket; who may call is the access check's to decide.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || chmod(path.c_str(), 0666) != 0 ||
      listen(fd, 128) != 0) {
    close(fd);
    unlink(path.c_str());
    close(folder);
    return false;
  }
  struct stat made {};
  if (stat(path.c_str(), &made) == 0) {
    cls->device = made.st_dev;
    cls->inode = made.st_ino;
  }
  cls->listenFd = fd;
  cls->folderFd = folder;
  cls->path = path;
  cls->acceptor = std::thread(AcceptLoop, cls, fd);
  return true;
}

void Unpublish(Published& cls) {
  if (cls.listenFd < 0) return;
  struct stat now {};
  if (stat(cls.path.c_str(), &now) == 0 && now.st_dev == cls.device && now.st_ino == cls.inode)
    unlink(cls.path.c_str());
  shutdown(cls.listenFd, SHUT_RDWR);
  close(cls.listenFd);
  cls.listenFd = -1;
  if (cls.acceptor.joinable()) cls.acceptor.join();
  close(cls.folderFd);
  cls.folderFd = -1;
}

// ---- the client's proxy ----

class RemoteObject : public IDispatch {
 public:
  explicit RemoteObject(int fd) : fd_(fd), reader_(fd) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        WriteLine(fd_, {{"op", "release"}});
      }
      close(fd_);
      delete this;
    }
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!names || !ids) return E_POINTER;
    json request = {{"op", "ids"}, {"names", json::array()}};
    for (UINT i = 0; i < count; ++i) request["names"].push_back(winsim::ToUtf8(names[i]));
    json reply;
    HRESULT hr = Call(request, &reply);
    if (FAILED(hr) && !reply.contains("ids")) return hr;
    const json got = reply.value("ids", json::array());
    if (!got.is_array()) return RPC_E_INVALID_DATA;
    for (UINT i = 0; i < count; ++i)
      ids[i] = i < got.size() && got[i].is_number_integer() ? got[i].get<DISPID>() : DISPID_UNKNOWN;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_INVALIDARG;
    json reply;
    HRESULT hr = Call({{"op", "typeinfocount"}}, &reply);
    *count = SUCCEEDED(hr) && reply.contains("count") && reply["count"].is_number_unsigned() ? reply["count"].get<UINT>()
                                                                                              : 0;
    return hr;
  }

  // One request: the answer holds all of the server's type information, which the proxy's
  // ITypeInfo answers from without asking again.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    json reply;
    HRESULT hr = Call({{"op", "typeinfo"}, {"index", index}, {"lcid", lcid}}, &reply);
    if (FAILED(hr) || !reply.contains("type")) return hr;
    try {
      *info = winsim::detail::TypeInfoFromTable(reply["type"]);
    } catch (const std::exception&) {
      return RPC_E_INVALID_DATA;
    }
    return *info ? hr : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    json request = {{"op", "invoke"}, {"dispid", id}, {"flags", flags}, {"args", json::array()}};
    if (params) {
      for (UINT i = params->cArgs; i-- > 0;) request["args"].push_back(VariantToJson(params->rgvarg[i]));
    }
    json reply;
    HRESULT hr = Call(request, &reply);
    if (result) {
      VariantInit(result);
      try {
        if (reply.contains("result") && reply["result"].is_object()) JsonToVariant(reply["result"], result);
      } catch (const std::exception&) {
        VariantClear(result);
        return RPC_E_INVALID_DATA;
      }
    }
    return hr;
  }

  // One request and its answer, which must be an object with the call's status; what the
  // server said before it went (a refusal) is read even when the request could not be sent.
  HRESULT Call(const json& request, json* reply) {
    std::lock_guard<std::mutex> hold(lock_);
    const bool sent = WriteLine(fd_, request);
    const Line line = reader_.Read(reply);
    if (line == Line::Gone) return RPC_E_DISCONNECTED;
    if (line == Line::Malformed || !reply->is_object() || !reply->contains("hr") ||
        !(*reply)["hr"].is_number_integer()) {
      *reply = json::object();
      return RPC_E_INVALID_DATA;
    }
    const int64_t hr = (*reply)["hr"].get<int64_t>();
    if (hr < INT32_MIN || hr > UINT32_MAX) {
      *reply = json::object();
      return RPC_E_INVALID_DATA;
    }
    if (!sent && SUCCEEDED(static_cast<HRESULT>(hr))) return RPC_E_DISCONNECTED;
    return static_cast<HRESULT>(static_cast<uint32_t>(hr));
  }

 private:
  ~RemoteObject() override = default;
  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  int fd_;
  LineReader reader_;
};

// Connects to the published class and creates an object; hr of the server's answer, or
// REGDB_E_CLASSNOTREG when nothing is published.
HRESULT ConnectAndCreate(REFCLSID clsid, REFIID iid, IDispatch** object) {
  const int folder = OpenEndpointFolder(false);
  if (folder < 0) return REGDB_E_CLASSNOTREG;
  struct stat owner {};
  fstat(folder, &owner);
  const std::string path = EndpointThrough(folder, clsid);
  sockaddr_un addr;
  socklen_t len;
  int fd = MakeAddress(path, &addr, &len) ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0) {
    close(folder);
    return E_FAIL;
  }
  const int connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  close(folder);
  ucred server{};
  socklen_t credLength = sizeof server;
  // Only a server of the machine's own user answers for its classes.
  if (connected != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &credLength) != 0 ||
      server.uid != owner.st_uid) {
    close(fd);
    return REGDB_E_CLASSNOTREG;
  }
  auto* remote = new RemoteObject(fd);
  json reply;
  HRESULT hr = remote->Call({{"op", "create"}, {"iid", GuidText(iid)}}, &reply);
  if (FAILED(hr)) {
    remote->Release();
    return hr;
  }
  *object = remote;
  return S_OK;
}

// The machine-wide turn to launch a class's server: a lock on a file beside its endpoint, held
// until that server has published the class or failed to. Without a folder of endpoints that this
// user may use (a caller of another user) there is no turn and each caller launches its own.
class LaunchTurn {
 public:
  explicit LaunchTurn(REFCLSID clsid) {
    const int folder = OpenEndpointFolder(true);
    if (folder < 0) return;
    std::string name = winsim::detail::GuidText(clsid);
    name = name.substr(1, name.size() - 2) + ".launch";
    fd_ = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(folder);
    // The holder's wait for its server is bounded, and its lock goes with it if it dies.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~LaunchTurn() {
    if (fd_ >= 0) close(fd_);
  }
  LaunchTurn(const LaunchTurn&) = delete;
  LaunchTurn& operator=(const LaunchTurn&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

namespace winsim::detail {

std::string GuidText(REFGUID g) {
  LPOLESTR text = nullptr;
  StringFromCLSID(g, &text);
  std::string out = winsim::ToUtf8(text ? text : L"");
  CoTaskMemFree(text);
  return out;
}

std::string ClassEndpointPath(REFCLSID clsid) {
  const std::string clsidText = GuidText(clsid);
  return winsim::MachineRoot() + "/com/" + clsidText.substr(1, clsidText.size() - 2) + ".sock";
}

HRESULT CreateLocalServerInstance(REFCLSID clsid, DWORD clsContext, REFIID iid, void** object) {
  if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
  IDispatch* remote = nullptr;
  HRESULT hr = ConnectAndCreate(clsid, iid, &remote);
  if (hr == E_ACCESSDENIED || SUCCEEDED(hr)) {
    *object = remote;
    return hr;
  }

  // Not published (or its server is stopping): start the registered server and wait for it.
  // The view the context asks for; without a preference the caller's own, then the other one.
  std::vector<REGSAM> views;
  if (clsContext & CLSCTX_ACTIVATE_64_BIT_SERVER) views = {KEY_WOW64_64KEY};
  else if (clsContext & CLSCTX_ACTIVATE_32_BIT_SERVER) views = {KEY_WOW64_32KEY};
  else views = {0, KEY_WOW64_32KEY, KEY_WOW64_64KEY};
  std::wstring key = L"CLSID\\" + winsim::FromUtf8(GuidText(clsid)) + L"\\LocalServer32";
  std::wstring command;
  for (REGSAM view : views) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS) continue;
    wchar_t buf[2048] = {0};
    DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
    LSTATUS st = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (st == ERROR_SUCCESS) command = std::wstring(buf, size / sizeof(wchar_t)).c_str();
    if (!command.empty()) break;
  }
  if (command.empty()) return REGDB_E_CLASSNOTREG;
  // One activation of a class launches its server at a time, machine-wide, as the service control
  // manager does: another one waits for that server and is served by it, where a second server
  // started meanwhile would find the first one's single-instance guard and end without publishing.
  LaunchTurn turn(clsid);
  hr = ConnectAndCreate(clsid, iid, &remote);
  if (hr == E_ACCESSDENIED || SUCCEEDED(hr)) {
    *object = remote;
    return hr;
  }
  command += L" -Embedding";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return CO_E_SERVER_EXEC_FAILURE;
  CloseHandle(pi.hThread);
  const ULONGLONG deadline = GetTickCount64() + WINSIM_LOCAL_SERVER_START_MS;
  hr = CO_E_SERVER_EXEC_FAILURE;
  while (GetTickCount64() < deadline) {
    hr = ConnectAndCreate(clsid, iid, &remote);
    if (hr == E_ACCESSDENIED || SUCCEEDED(hr)) break;
    // A server that ended without publishing the class will not publish it.
    if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) {
      hr = ConnectAndCreate(clsid, iid, &remote);
      if (FAILED(hr) && hr != E_ACCESSDENIED) hr = CO_E_SERVER_EXEC_FAILURE;
      break;
    }
    hr = CO_E_SERVER_EXEC_FAILURE;
  }
  CloseHandle(pi.hProcess);
  if (SUCCEEDED(hr)) *object = remote;
  return hr;
}

}  // namespace winsim::detail

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD clsContext, DWORD flags, LPDWORD cookie) {
  if (!factory || !cookie) return E_INVALIDARG;
  *cookie = 0;
  if (!(clsContext & CLSCTX_LOCAL_SERVER)) return E_INVALIDARG;
  if (!EnsureApartmentWindow()) return E_OUTOFMEMORY;
  auto cls = std::make_shared<Published>();
  cls->clsid = clsid;
  cls->factory = factory;
  cls->flags = flags;
  cls->thread = GetCurrentThreadId();
  cls->apartment = t_apartment;
  cls->local = true;
  cls->suspended = (flags & REGCLS_SUSPENDED) != 0;
  factory->AddRef();
  if (!cls->suspended) {
    if (!Publish(cls)) {
      factory->Release();
      return E_FAIL;
    }
  }
  std::lock_guard<std::mutex> hold(g_lock);
  *cookie = g_nextCookie++;
  g_classes[*cookie] = cls;
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_serverStopping.store(false);
  for (auto& entry : g_classes) {
    auto& cls = entry.second;
    if (!cls->suspended) continue;
    if (!Publish(cls)) return E_FAIL;
    cls->suspended = false;
  }
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  std::shared_ptr<Published> cls;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_classes.find(cookie);
    if (it == g_classes.end()) return E_INVALIDARG;
    cls = it->second;
    g_classes.erase(it);
  }
  Unpublish(*cls);
  WaitForOwedReplies();
  cls->factory->Release();
  return S_OK;
}

ULONG CoAddRefServerProcess() { return ++g_serverRefs; }

ULONG CoReleaseServerProcess() {
  ULONG left = g_serverRefs.load();
  while (left > 0 && !g_serverRefs.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) return 0;
  // The last reference: new activations go to a new server from now on.
  if (left - 1 == 0) g_serverStopping.store(true);
  return left - 1;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  unsigned d1, d2, d3, b[8];
  wchar_t tail = 0;
  if (std::wcslen(text) != 38 ||
      swscanf(text, L"{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%lc", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
              &b[5], &b[6], &b[7], &tail) != 11)
    return CO_E_CLASSSTRING;
  clsid->Data1 = d1;
  clsid->Data2 = static_cast<uint16_t>(d2);
  clsid->Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) clsid->Data4[i] = static_cast<uint8_t>(b[i]);
  return S_OK;
}
