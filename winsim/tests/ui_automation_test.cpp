// The automation channel: windows and pages listed, elements read, clicks and typing on the
// window's thread, prompts answered, and the winsim tool driving a window of this process.
#include "fresh_machine.h"

#include "winsim/notifyicon.h"
#include "winsim/process.h"
#include "winsim/sciter_window.h"
#include "winsim/shbrowse.h"
#include "winsim/strings.h"
#include "winsim/ui_automation.h"
#include "winsim/winuser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// What the pages' handlers saw: the deferred work of #defer clicks, the buttons' events of
// "key-" elements ("press:key-a click:key-a ..."), a dialog's commands.
std::atomic<int> g_deferClicks{0}, g_deferRuns{0};
std::mutex g_eventsMutex;
std::string g_events;
constexpr UINT kDeferred = WM_APP + 1;

void Note(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  g_events += (g_events.empty() ? "" : " ") + what;
}
std::string TakeEvents() {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  std::string out;
  out.swap(g_events);
  return out;
}

HELEMENT First(HWND hwnd, const char* css) {
  HELEMENT root = nullptr, found = nullptr;
  SciterGetRootElement(hwnd, &root);
  SciterSelectElements(root, css, [](HELEMENT he, LPVOID o) -> BOOL { *static_cast<HELEMENT*>(o) = he; return TRUE; }, &found);
  return found;
}

BOOL SC_CALLBACK PageEvents(LPVOID, HELEMENT, UINT group, LPVOID params);
INT_PTR RunKeyDialog(HWND owner);

LRESULT CALLBACK PageProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kDeferred) {
    // The work a click handler left for later, as an installer's page hands its next step on:
    // the button goes away.
    ++g_deferRuns;
    SciterSetStyleAttribute(First(hwnd, "#defer"), "display", L"none");
    return 0;
  }
  BOOL handled = FALSE;
  LRESULT r = SciterProcND(hwnd, msg, wParam, lParam, &handled);
  return handled ? r : DefWindowProcW(hwnd, msg, wParam, lParam);
}

// A dialog as the installer's popups are made: an empty template whose procedure puts a page of
// the kit in it. It notes the commands and the close it gets; Escape's IDCANCEL ends it.
INT_PTR CALLBACK KeyDialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG: {
      HWND page = CreateWindowExW(0, L"AutomationPage", L"", WS_CHILD | WS_VISIBLE, 0, 0, 300, 100, dialog, nullptr,
                                  nullptr, nullptr);
      const std::string html = "<html><body><button #key-dlg>OK</button></body></html>";
      SciterLoadHtml(page, reinterpret_cast<LPCBYTE>(html.data()), static_cast<UINT>(html.size()), L"app://base/ui/dialog.htm");
      SciterWindowAttachEventHandler(page, PageEvents, nullptr, HANDLE_ALL);
      return TRUE;
    }
    case WM_COMMAND:
      Note("command:" + std::to_string(LOWORD(wParam)));
      if (LOWORD(wParam) == IDCANCEL) EndDialog(dialog, IDCANCEL);
      return TRUE;
    case WM_CLOSE:
      Note("close");
      EndDialog(dialog, 99);
      return TRUE;
  }
  return FALSE;
}

INT_PTR RunKeyDialog(HWND owner) {
  alignas(4) unsigned char buffer[24] = {};
  DLGTEMPLATE tpl{};
  tpl.style = WS_POPUP | WS_VISIBLE;
  tpl.cx = 300;
  tpl.cy = 100;
  std::memcpy(buffer, &tpl, sizeof(tpl));
  return DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(buffer), owner, KeyDialogProc, 0);
}

// A page's clicks: #go writes into #out; #ask asks a question (#ask-free without an owner,
// #ask-task task-modal) and writes the answer there; #defer leaves its work for a posted message.
BOOL SC_CALLBACK PageEvents(LPVOID, HELEMENT, UINT group, LPVOID params) {
  if (group != HANDLE_BEHAVIOR_EVENT) return FALSE;
  auto* p = static_cast<BEHAVIOR_EVENT_PARAMS*>(params);
  std::wstring source;
  if (p->he)
    SciterGetAttributeByNameCB(p->he, "id", [](LPCWSTR s, UINT n, LPVOID o) { static_cast<std::wstring*>(o)->assign(s, n); },
                               &source);
  if (source.rfind(L"key-", 0) == 0) {
    const char* kinds[] = {"click", "press", "changed"};
    const char* kind = p->cmd < 3 ? kinds[p->cmd] : p->cmd == HYPERLINK_CLICK ? "link" : nullptr;
    if (kind) Note(std::string(kind) + ":" + winsim::ToUtf8(source) + (p->reason == BY_KEY_CLICK ? "/key" : ""));
    return FALSE;
  }
  if (p->cmd != BUTTON_CLICK) return FALSE;
  HELEMENT root = nullptr;
  HWND hwnd = nullptr;
  SciterGetElementHwnd(p->he, &hwnd, TRUE);
  SciterGetRootElement(hwnd, &root);
  HELEMENT out = nullptr;
  SciterSelectElements(root, "#out", [](HELEMENT he, LPVOID o) -> BOOL { *static_cast<HELEMENT*>(o) = he; return TRUE; }, &out);
  std::wstring id;
  SciterGetAttributeByNameCB(p->he, "id", [](LPCWSTR s, UINT n, LPVOID o) { static_cast<std::wstring*>(o)->assign(s, n); }, &id);
  std::wstring text;
  if (id == L"go") text = L"clicked";
  if (id == L"ask") text = MessageBoxW(hwnd, L"Continue?", L"Tarn", MB_YESNO) == IDYES ? L"yes" : L"no";
  if (id == L"ask-free") text = MessageBoxW(nullptr, L"Continue?", L"Tarn", MB_YESNO) == IDYES ? L"yes" : L"no";
  if (id == L"ask-task")
    text = MessageBoxW(nullptr, L"Continue?", L"Tarn", MB_YESNO | MB_TASKMODAL) == IDYES ? L"yes" : L"no";
  if (id.rfind(L"box-", 0) == 0)
    text = L"box " + std::to_wstring(MessageBoxW(hwnd, L"Continue?", L"Tarn", std::wcstoul(id.c_str() + 4, nullptr, 10)));
  if (id == L"dialog") text = L"dialog " + std::to_wstring(RunKeyDialog(hwnd));
  if (id == L"defer") {
    ++g_deferClicks;
    PostMessageW(hwnd, kDeferred, 0, 0);
    return TRUE;
  }
  if (text.empty() && id.rfind(L"probe-", 0) == 0) text = L"clicked " + id;
  if (text.empty()) return FALSE;
  std::string html = winsim::ToUtf8(text);
  SciterSetElementHtml(out, reinterpret_cast<LPCBYTE>(html.data()), static_cast<UINT>(html.size()), SIH_REPLACE_CONTENT);
  return TRUE;
}

// A window showing the page, run by a thread of its own as a program's GUI thread would.
class GuiWindow {
 public:
  explicit GuiWindow(std::string page =
                         "<html><body><button #go>Go</button><button #ask>Ask</button><input #name><p #out>waiting</p>"
                         "<input type=checkbox #agree></body></html>") {
    thread_ = std::thread([this, page] {
      WNDCLASSEXW wc{}, existing{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = PageProc;
      wc.lpszClassName = L"AutomationPage";
      if (!GetClassInfoExW(nullptr, wc.lpszClassName, &existing)) RegisterClassExW(&wc);
      HWND h = CreateWindowExW(0, L"AutomationPage", L"Tarn PDF Desktop 14", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300,
                               nullptr, nullptr, nullptr, nullptr);
      SciterLoadHtml(h, reinterpret_cast<LPCBYTE>(page.data()), static_cast<UINT>(page.size()), L"app://base/ui/main.htm");
      SciterWindowAttachEventHandler(h, PageEvents, nullptr, HANDLE_ALL);
      {
        std::lock_guard<std::mutex> lock(m_);
        hwnd_ = h;
        tid_ = GetCurrentThreadId();
      }
      cv_.notify_all();
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      DestroyWindow(h);
    });
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return hwnd_ != nullptr; });
  }
  ~GuiWindow() {
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;
  DWORD tid_ = 0;
};

json Select(const std::string& css) {
  json r = winsim::ui::Handle(json{{"cmd", "select"}, {"selector", css}});
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  return r["elements"];
}

TEST(UiAutomation, ListsWindowsReadsElementsAndDrivesThePage) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui;
  json list = winsim::ui::Handle(json{{"cmd", "windows"}});
  ASSERT_TRUE(list["ok"]);
  bool found = false;
  for (auto& w : list["windows"])
    if (w["class"] == "AutomationPage") {
      found = true;
      EXPECT_EQ(w["title"], "Tarn PDF Desktop 14");
      EXPECT_EQ(w["page"], "app://base/ui/main.htm");
      EXPECT_TRUE(w["visible"]);
    }
  EXPECT_TRUE(found);

  EXPECT_EQ(Select("#out")[0]["text"], "waiting");
  json click = winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#go"}});
  EXPECT_TRUE(click["ok"]) << click.dump();
  EXPECT_TRUE(click["finished"]);
  EXPECT_EQ(Select("#out")[0]["text"], "clicked");

  winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#agree"}});
  EXPECT_TRUE(Select("#agree")[0]["checked"]);
  winsim::ui::Handle(json{{"cmd", "type"}, {"selector", "#name"}, {"text", "Tarn"}});
  EXPECT_EQ(Select("#name")[0]["text"], "Tarn");

  json bad = winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#nothing"}});
  EXPECT_FALSE(bad["ok"]);
  EXPECT_FALSE(winsim::ui::Handle(json{{"cmd", "select"}, {"selector", "[["}})["elements"].size());
  EXPECT_FALSE(winsim::ui::Handle(json{{"cmd", "fly"}})["ok"]);
}

TEST(UiAutomation, DraggingByAWindowCaptionMovesTheWindowAndNowhereElse) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui(R"(<html><body style="margin:0"><div #bar role="window-caption" style="height:30px">Tarn</div>
    <p #text>content</p></body></html>)");
  RECT before{};
  GetWindowRect(gui.hwnd(), &before);
  json r = winsim::ui::Handle(json{{"cmd", "drag"}, {"selector", "#bar"}, {"dx", 40}, {"dy", 25}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["hit"], HTCAPTION);
  EXPECT_EQ(r["rect"], json::array({before.left + 40, before.top + 25, before.right + 40, before.bottom + 25}));
  r = winsim::ui::Handle(json{{"cmd", "drag"}, {"selector", "#text"}, {"dx", 40}, {"dy", 25}});
  EXPECT_EQ(r["hit"], HTCLIENT);
  EXPECT_FALSE(r["moved"]);
  EXPECT_EQ(r["rect"][0], before.left + 40);
}

TEST(UiAutomation, TheWheelScrollsABoxAndItsPositionIsRead) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui(R"(<html><body style="margin:0"><div #list style="overflow:auto; height:50px">
    <p style="height:40px; margin:0">1</p><p style="height:40px; margin:0">2</p></div></body></html>)");
  EXPECT_EQ(Select("#list")[0]["scroll"], (json{{"x", 0}, {"y", 0}, {"viewHeight", 50}, {"contentHeight", 80}}));
  json r = winsim::ui::Handle(json{{"cmd", "wheel"}, {"selector", "#list"}, {"delta", -120}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(Select("#list")[0]["scroll"]["y"], 30);
  EXPECT_FALSE(Select("p")[0].contains("scroll"));
}

TEST(UiAutomation, TreeOptionsAndDropDownsAreClickedAndTheirStatesRead) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui(R"(<html><body><select #dd type="tree" multiple="checkbox">
    <option #parent><caption>Tarn PDF Components</caption><option #edit checked>Edit</option>
    <option #ocr>OCR Search</option></option></select>
    <select #lang><option value=0>English</option><option #de value=2>Deutsch</option></select></body></html>)");
  EXPECT_TRUE(Select("#edit")[0]["checked"]);
  winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#dd #edit"}});
  EXPECT_FALSE(Select("#edit")[0]["checked"]);
  winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#parent"}});
  EXPECT_TRUE(Select("#edit")[0]["checked"]);
  EXPECT_TRUE(Select("#ocr")[0]["checked"]);

  winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#lang"}});
  EXPECT_TRUE(Select("#lang")[0]["state"].get<unsigned>() & STATE_OWNS_POPUP);
  winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#de"}});
  EXPECT_FALSE(Select("#lang")[0]["state"].get<unsigned>() & STATE_OWNS_POPUP);
  EXPECT_TRUE(Select("#de")[0]["checked"]);
}

TEST(UiAutomation, AClickThatOpensAMessageBoxWaitsForItsAnswer) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui;
  json click = winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#ask"}, {"timeoutMs", 200}});
  EXPECT_TRUE(click["ok"]);
  EXPECT_FALSE(click["finished"]);  // the handler waits in the box
  // On a loaded machine the handler may reach the box only after the click gave up waiting.
  json prompts;
  for (int i = 0; i < 400 && (prompts = winsim::ui::Handle(json{{"cmd", "windows"}})["prompts"]).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["kind"], "messageBox");
  EXPECT_EQ(prompts[0]["text"], "Continue?");
  // A button the box does not have is refused; the box stays open.
  EXPECT_FALSE(winsim::ui::Handle(json{{"cmd", "answer"}, {"kind", "messagebox"}, {"value", "retry"}})["ok"]);
  EXPECT_TRUE(winsim::ui::Handle(json{{"cmd", "answer"}, {"kind", "messagebox"}, {"value", "yes"}})["ok"]);
  // Reading the page waits for nothing: poll through the channel until the handler wrote.
  json out;
  for (int i = 0; i < 200 && (out = Select("#out")[0])["text"] != "yes"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(out["text"], "yes");
}

std::string RunTool(const std::string& args, int* rc);

// What a user could not do fails with its reason, and the page sees nothing of it:
// - no mouse or keyboard input reaches a disabled window, nor the children of one
//   (learn.microsoft.com/windows/win32/api/winuser/nf-winuser-enablewindow); a modal box
//   disables its owner while it is open ("About Dialog Boxes", modal dialog boxes);
// - an element that its computed style does not show takes no click (CSS 2.1, 9.2.4 and 11.2);
// - the mouse acts on the window on top at the point it is over ("About Mouse Input": the
//   window that contains the cursor's hot spot receives the mouse message); a point outside the
//   window, or scrolled out of its box (CSS 2.1, 11.1.1: overflow clips the content), is not on it.
TEST(UiAutomation, InputAUserCouldNotGiveFailsWithItsReasonAndReachesNothing) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui(R"(<html><head><style>.gone { display: none } .ghost { visibility: hidden }
      .back { visibility: visible }</style></head><body style="margin:0">
    <button #probe-go>Go</button><button #ask>Ask</button><input #name><p #out>waiting</p>
    <div #list style="overflow:auto; height:40px"><p style="height:80px; margin:0">long</p>
      <button #probe-deep>x</button></div>
    <button #probe-sheet class=gone>x</button><div class=gone><button #probe-parent>x</button></div>
    <div class=ghost><button #probe-ghost>x</button><button #probe-back class=back>x</button></div>
    <div style="height:400px"></div><button #probe-below>x</button></body></html>)");
  auto out = [] { return Select("#out")[0]["text"].get<std::string>(); };
  auto refused = [&](const json& req, const std::string& why) {
    json r = winsim::ui::Handle(req);
    EXPECT_FALSE(r.value("ok", true)) << req.dump();
    EXPECT_NE(r.value("error", "").find(why), std::string::npos) << req.dump() << " " << r.dump();
    EXPECT_EQ(out(), "waiting") << req.dump();
  };
  auto click = [](const char* css) { return json{{"cmd", "click"}, {"selector", css}}; };

  const std::pair<const char*, bool> shown[] = {{"#probe-sheet", false}, {"#probe-parent", false},
                                                {"#probe-ghost", false}, {"#probe-back", true}};
  for (auto& [css, visible] : shown) {
    EXPECT_EQ(Select(css)[0]["visible"], visible) << css;
    if (!visible) refused(click(css), "is not shown");
  }
  refused(click("#probe-below"), "lies outside its window");
  refused(click("#probe-deep"), "is scrolled out of view");

  // A disabled window: no click, key or wheel.
  EnableWindow(gui.hwnd(), FALSE);
  for (const json& req : {click("#probe-go"), json{{"cmd", "type"}, {"selector", "#name"}, {"text", "x"}},
                          json{{"cmd", "wheel"}, {"selector", "#list"}, {"delta", -120}},
                          json{{"cmd", "drag"}, {"selector", "#list"}, {"dx", 5}, {"dy", 5}}})
    refused(req, "is disabled and takes no input");
  EXPECT_EQ(Select("#name")[0]["text"], "");
  EXPECT_EQ(Select("#list")[0]["scroll"]["y"], 0);
  EnableWindow(gui.hwnd(), TRUE);

  // Another window over it.
  HWND cover = CreateWindowExW(0, L"AutomationPage", L"Cover", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                               nullptr, nullptr);
  refused(click("#probe-go"), "is covered by window " + std::to_string(reinterpret_cast<uintptr_t>(cover)) + " \"Cover\"");
  DestroyWindow(cover);

  json back = winsim::ui::Handle(click("#probe-back"));
  EXPECT_TRUE(back["ok"]) << back.dump();
  EXPECT_EQ(out(), "clicked probe-back");
  for (int notch = 0; notch < 3; ++notch) winsim::ui::Handle(json{{"cmd", "wheel"}, {"selector", "#list"}, {"delta", -120}});
  EXPECT_TRUE(winsim::ui::Handle(click("#probe-deep"))["ok"]);
  EXPECT_EQ(out(), "clicked probe-deep");

  // A modal box disables its owner until it is answered.
  json ask = winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#ask"}, {"timeoutMs", 200}});
  ASSERT_TRUE(ask.value("ok", false)) << ask.dump();
  for (int i = 0; i < 400 && winsim::ui::Handle(json{{"cmd", "windows"}})["prompts"].empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  json r = winsim::ui::Handle(click("#probe-go"));
  EXPECT_FALSE(r.value("ok", true));
  EXPECT_NE(r.value("error", "").find("is disabled and takes no input: window"), std::string::npos) << r.dump();
  EXPECT_NE(r.value("error", "").find("\"Tarn\" is open over it"), std::string::npos) << r.dump();
  int rc = 0;
  std::string said = RunTool("ui click '#probe-go'", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(said.find("is disabled and takes no input"), std::string::npos) << said;
  EXPECT_TRUE(winsim::ui::Handle(json{{"cmd", "answer"}, {"kind", "messagebox"}, {"value", "no"}})["ok"]);
  for (int i = 0; i < 400 && out() != "no"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(winsim::ui::Handle(click("#probe-go"))["ok"]);
  EXPECT_EQ(out(), "clicked probe-go");
}

int CALLBACK DisableOkForC(HWND hwnd, UINT msg, LPARAM lParam, LPARAM) {
  if (msg != BFFM_SELCHANGED) return 0;
  wchar_t path[MAX_PATH];
  if (SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), path) && path[0] == L'C' && path[3] == 0)
    SendMessageW(hwnd, BFFM_ENABLEOK, 0, 0);
  return 0;
}

TEST(UiAutomation, FolderBrowserAndMenuAreAnsweredThroughTheChannel) {
  winsim::testing::FreshMachine machine;
  std::filesystem::create_directories(machine.Host(L"C:\\Apps"));
  std::wstring chosen;
  UINT command = 99;
  std::thread gui([&] {
    BROWSEINFOW bi{};
    wchar_t name[MAX_PATH];
    bi.pszDisplayName = name;
    bi.ulFlags = BIF_RETURNONLYFSDIRS;
    bi.lpfn = DisableOkForC;
    PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&bi);
    wchar_t path[MAX_PATH] = L"";
    if (pidl) SHGetPathFromIDListW(pidl, path);
    ILFree(pidl);
    chosen = path;
    HWND owner = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, 1, L"Open");
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 2, L"Pause");
    command = TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, owner, nullptr);
    DestroyMenu(menu);
    DestroyWindow(owner);
  });
  auto waitFor = [](const std::string& kind) {
    for (int i = 0; i < 400; ++i) {
      json prompts = winsim::ui::Handle(json{{"cmd", "windows"}})["prompts"];
      for (auto& p : prompts)
        if (p["kind"] == kind) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return json();
  };
  ASSERT_FALSE(waitFor("folder").is_null());
  json r = winsim::ui::Handle(json{{"cmd", "answer"}, {"kind", "folder"}, {"value", "C:\\"}});
  EXPECT_FALSE(r["ok"]);  // the callback keeps OK disabled there
  EXPECT_FALSE(winsim::ui::Handle(json{{"cmd", "answer"}, {"kind", "folder"}, {"value", "C:\\Nope"}})["ok"]);
  EXPECT_TRUE(winsim::ui::Handle(json{{"cmd", "answer"}, {"kind", "folder"}, {"value", "c:\\apps"}})["ok"]);
  json menu = waitFor("menu");
  ASSERT_EQ(menu["items"].size(), 2u);
  EXPECT_FALSE(winsim::ui::Handle(json{{"cmd", "answer"}, {"kind", "menu"}, {"value", 2}})["ok"]);
  EXPECT_TRUE(winsim::ui::Handle(json{{"cmd", "answer"}, {"kind", "menu"}, {"value", 1}})["ok"]);
  gui.join();
  EXPECT_EQ(chosen, L"C:\\Apps");
  EXPECT_EQ(command, 1u);
}

std::string RunTool(const std::string& args, int* rc) {
  std::string cmd = winsim::testing::BinDir() + "/winsim " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  *rc = pclose(f);
  return out;
}

TEST(UiAutomation, TheToolClicksAButtonOfThisProcessAndReadsTheChangedText) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui;
  std::string socket = winsim::ui::SocketPath();
  EXPECT_EQ(socket, machine.Root() + "/.ui/" + std::to_string(GetCurrentProcessId()) + ".sock");
  struct stat st{};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int rc = 0;
  EXPECT_EQ(RunTool("ui text '#out'", &rc), "waiting\n");
  EXPECT_EQ(RunTool("ui click '#go'", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(RunTool("ui text '#out'", &rc), "clicked\n");
  std::string png = machine.Root() + "/window.png";
  RunTool("ui png " + png, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_GT(std::filesystem::file_size(png), 100u);
  std::string list = RunTool("ui list", &rc);
  EXPECT_NE(list.find("\"page\":\"app://base/ui/main.htm\""), std::string::npos) << list;
  RunTool("ui click '#missing'", &rc);
  EXPECT_NE(rc, 0);
}

TEST(UiAutomation, TrayIconsAreListedClickedAndRestoredAfterATaskbarRestart) {
  winsim::testing::FreshMachine machine;
  std::atomic<int> created{0};
  std::vector<LPARAM> clicks;
  std::mutex m;
  std::condition_variable cv;
  HWND tray = nullptr;
  DWORD tid = 0;
  static std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> proc;
  UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  proc = [&](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == taskbarCreated) {
      ++created;
      NOTIFYICONDATAW nid{};
      nid.hWnd = h;
      nid.uFlags = NIF_MESSAGE | NIF_TIP;
      nid.uCallbackMessage = WM_USER;
      wcscpy(nid.szTip, L"again");
      Shell_NotifyIconW(NIM_ADD, &nid);
    }
    if (msg == WM_USER) {
      std::lock_guard<std::mutex> lock(m);
      clicks.push_back(l);
      cv.notify_all();
    }
    return DefWindowProcW(h, msg, w, l);
  };
  std::thread gui([&] {
    WNDCLASSEXW wc{}, existing{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT { return proc(h, msg, w, l); };
    wc.lpszClassName = L"TrayTest";
    if (!GetClassInfoExW(nullptr, wc.lpszClassName, &existing)) RegisterClassExW(&wc);
    HWND h = CreateWindowExW(0, L"TrayTest", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    NOTIFYICONDATAW nid{};
    nid.hWnd = h;
    nid.uFlags = NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = WM_USER;
    wcscpy(nid.szTip, L"first");
    Shell_NotifyIconW(NIM_ADD, &nid);
    {
      std::lock_guard<std::mutex> lock(m);
      tray = h;
      tid = GetCurrentThreadId();
    }
    cv.notify_all();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(h);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return tray != nullptr; });
  }
  int rc = 0;
  EXPECT_NE(RunTool("tray", &rc).find("\"tip\":\"first\""), std::string::npos);
  RunTool("ui tray right-click", &rc);
  EXPECT_EQ(rc, 0);
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return clicks.size() == 2; }));
    EXPECT_EQ(clicks, (std::vector<LPARAM>{WM_RBUTTONDOWN, WM_RBUTTONUP}));
  }
  RunTool("tray restart", &rc);
  std::string icons;
  for (int i = 0; i < 400 && (icons = RunTool("tray", &rc)).find("again") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(icons.find("\"tip\":\"again\""), std::string::npos) << icons;
  EXPECT_EQ(created.load(), 1);
  PostThreadMessageW(tid, WM_QUIT, 0, 0);
  gui.join();
}

}  // namespace

namespace {

// A socket path holds 107 bytes at most; a machine deep in the host must still have its channel,
// for the tool that finds it through the root and for a client of its own.
TEST(UiAutomation, AMachineWithA200CharacterRootHasAChannel) {
  const char* given = std::getenv("WINSIM_TEST_ROOT");
  std::string base = given && *given ? given : (std::filesystem::temp_directory_path() / "winsim-tests").string();
  std::string deep = base + "/deep-" + std::to_string(getpid()) + "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  setenv("WINSIM_TEST_ROOT", deep.c_str(), 1);
  {
    winsim::testing::FreshMachine machine;
    ASSERT_GE(machine.Root().size(), 200u);
    GuiWindow gui;
    ASSERT_FALSE(winsim::ui::SocketPath().empty());
    int rc = 0;
    EXPECT_EQ(RunTool("ui text '#out'", &rc), "waiting\n");
    EXPECT_EQ(rc, 0);
    int fd = winsim::ui::Connect(static_cast<int>(GetCurrentProcessId()));
    std::string ask = "{\"cmd\":\"select\",\"selector\":\"#out\"}\n";
    ASSERT_EQ(write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    char buf[512] = {};
    ASSERT_GT(read(fd, buf, sizeof(buf) - 1), 0);
    EXPECT_NE(std::string(buf).find("waiting"), std::string::npos) << buf;
    close(fd);
  }
  if (given)
    setenv("WINSIM_TEST_ROOT", given, 1);
  else
    unsetenv("WINSIM_TEST_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(base + "/deep-" + std::to_string(getpid()), ec);
}

TEST(UiAutomation, BadRequestsGetAnErrorNotACrash) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui;
  for (const json& req : {json::array(), json{{"cmd", 1}}, json{{"cmd", "select"}},
                          json{{"cmd", "select"}, {"selector", "p"}, {"hwnd", 12345}},
                          json{{"cmd", "click"}, {"selector", ""}}, json{{"cmd", "answer"}, {"kind", "menu"}},
                          json{{"cmd", "png"}, {"path", "/nonexistent-dir/x.png"}}}) {
    json r = winsim::ui::Handle(req);
    EXPECT_FALSE(r.value("ok", true)) << req.dump();
    EXPECT_TRUE(r.contains("error")) << req.dump();
  }
  int rc = 0;
  EXPECT_NE(RunTool("ui raw '{not json'", &rc).find("bad request"), std::string::npos);
  // Garbage on the socket itself is answered and the channel stays up.
  int fd = winsim::ui::Connect(static_cast<int>(GetCurrentProcessId()));
  std::string garbage("{\"cmd\":\x01\xff}\n", 12);
  ASSERT_EQ(write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  char buf[512] = {};
  ASSERT_GT(read(fd, buf, sizeof(buf) - 1), 0);
  EXPECT_NE(std::string(buf).find("\"ok\":false"), std::string::npos) << buf;
  close(fd);
  EXPECT_EQ(RunTool("ui text '#out'", &rc), "waiting\n");
}

// A request nested 200 000 levels deep (400 KB on one line) is answered with an error; parsing
// or copying it must not end the process that owns the window.
TEST(UiAutomation, ADeeplyNestedRequestGetsAnErrorNotACrash) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui;
  int fd = winsim::ui::Connect(static_cast<int>(GetCurrentProcessId()));
  ASSERT_GE(fd, 0);
  const std::string line = "{\"cmd\":\"answer\",\"kind\":\"x\",\"value\":" + std::string(200000, '[') +
                           std::string(200000, ']') + "}\n";
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char buf[512] = {};
  ASSERT_GT(read(fd, buf, sizeof(buf) - 1), 0);
  EXPECT_NE(std::string(buf).find("\"ok\":false"), std::string::npos) << buf;
  EXPECT_NE(std::string(buf).find("nested deeper than 256 levels"), std::string::npos) << buf;
  close(fd);
  int rc = 0;
  EXPECT_EQ(RunTool("ui text '#out'", &rc), "waiting\n");
}

}  // namespace

namespace {

TEST(KitTool, RendersAndSelectsAPageWithoutAWindow) {
  winsim::testing::FreshMachine machine;
  std::string page = std::string(WINSIM_TEST_DATA_DIR) + "/form.htm";
  std::string png = machine.Root() + "/form.png";
  int rc = 0;
  EXPECT_EQ(RunTool("kit render " + page + " " + png + " --size 420x400", &rc), "");
  ASSERT_EQ(rc, 0);
  // The PNG header carries the size: width and height at bytes 16 and 20, big-endian.
  std::ifstream in(png, std::ios::binary);
  std::string head(24, '\0');
  in.read(&head[0], 24);
  auto be = [&](size_t at) {
    return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
  };
  EXPECT_EQ(head.substr(1, 3), "PNG");
  EXPECT_EQ(be(16), 420u);
  EXPECT_EQ(be(20), 400u);
  EXPECT_EQ(RunTool("kit select " + page + " '.buttons > button'", &rc),
            "<button id=\"test\">Test</button>\n<button id=\"ok\" class=\"primary\">OK</button>\n");
  RunTool("kit select " + page + " '#none'", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(RunTool("kit render /nonexistent.htm " + png, &rc).find("cannot read"), std::string::npos);
}

}  // namespace

namespace {

json WaitForPrompt() {
  json prompts;
  for (int i = 0; i < 400 && (prompts = winsim::ui::Handle(json{{"cmd", "windows"}})["prompts"]).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return prompts;
}

bool WaitForText(const std::string& css, const std::string& text) {
  for (int i = 0; i < 400; ++i) {
    if (Select(css)[0]["text"] == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool Focused(const std::string& css) { return (Select(css)[0]["state"].get<unsigned>() & STATE_FOCUS) != 0; }

json Key(std::initializer_list<const char*> keys) {
  json list = json::array();
  for (const char* k : keys) list.push_back(k);
  return winsim::ui::Handle(json{{"cmd", "key"}, {"keys", list}});
}

}  // namespace

// The mouse acts on what lies under it, and only where a screen shows it: "About Mouse Input"
// (the window that contains the cursor's hot spot receives the mouse message) and
// MonitorFromPoint (MONITOR_DEFAULTTONULL: a point that lies on no display monitor). Within the
// page it is the page's own hit test that finds what is on top: a later positioned layer (as
// styles/overlay.css's .page-overlay dims a page) covers the button under it (CSS 2.1, 9.9.1:
// positioned boxes are painted over the normal flow), while a button's own content is the
// button's.
TEST(UiAutomation, AClickReachesWhatLiesOnTopAtItsPointOnAScreen) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui(R"(<html><head><style>.page-overlay { position: absolute; left: 0; top: 0; width: 400px;
      height: 300px; background-color: rgba(0, 0, 0, 0.3) }</style></head><body style="margin:0">
    <button #probe-plain>Plain</button><button #probe-inner><span #label>Inner</span></button><p #out>waiting</p>
    <div #dim class="page-overlay"></div></body></html>)");
  auto click = [](const char* css) { return winsim::ui::Handle(json{{"cmd", "click"}, {"selector", css}}); };
  json r = click("#probe-plain");
  EXPECT_FALSE(r.value("ok", true)) << r.dump();
  EXPECT_NE(r.value("error", "").find("#probe-plain is covered by div#dim.page-overlay of its page"), std::string::npos)
      << r.dump();
  EXPECT_EQ(Select("#out")[0]["text"], "waiting");

  HELEMENT dim = First(gui.hwnd(), "#dim");
  SciterSetStyleAttribute(dim, "display", L"none");
  for (const char* css : {"#probe-plain", "#probe-inner"}) {
    r = click(css);
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(Select("#out")[0]["text"], std::string("clicked ") + (css + 1)) << css;
  }

  SetWindowPos(gui.hwnd(), nullptr, -3000, -3000, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  r = click("#probe-plain");
  EXPECT_FALSE(r.value("ok", true)) << r.dump();
  EXPECT_NE(r.value("error", "").find("#probe-plain lies off every screen"), std::string::npos) << r.dump();
  SetWindowPos(gui.hwnd(), nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(click("#probe-inner").value("ok", false));
}

// The list of windows is read while their threads retitle them: a title is read whole, the old one
// or the new one, never one that is being replaced.
TEST(UiAutomation, WindowsAreListedWhileTheirThreadsRetitleThem) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui;
  const std::wstring titles[] = {L"Tarn", std::wstring(200, L'x') + L" long", L""};
  wchar_t first[256] = {};
  GetWindowTextW(gui.hwnd(), first, 256);
  std::atomic<bool> done{false};
  std::atomic<int> retitled{0};
  std::thread retitle([&] {
    for (int i = 0; !done; ++i, ++retitled) SetWindowTextW(gui.hwnd(), titles[i % 3].c_str());
  });
  std::set<std::string> seen;
  // Listed for as long as the titles change many times over, whichever thread runs faster.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int listed = 0; (listed < 300 || retitled < 300) && std::chrono::steady_clock::now() < until; ++listed) {
    json r = winsim::ui::Handle(json{{"cmd", "windows"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    for (const auto& w : r["windows"])
      if (w.value("hwnd", 0ull) == reinterpret_cast<uintptr_t>(gui.hwnd())) seen.insert(w.value("title", "?"));
  }
  done = true;
  retitle.join();
  for (const std::string& title : seen)
    EXPECT_TRUE(title == "Tarn" || title == std::string(200, 'x') + " long" || title.empty() ||
                title == winsim::ToUtf8(first))
        << title;
  EXPECT_GE(retitled, 300);
}

// MessageBox: an owner is disabled while its box is open; a box without one disables nothing,
// unless it is MB_TASKMODAL, whose box disables "all the top-level windows belonging to the
// current thread" when hWnd is NULL.
TEST(UiAutomation, AMessageBoxHoldsTheWindowsItsOwnerAndTypeName) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui(R"(<html><body><button #ask>Ask</button><button #ask-free>Free</button>
    <button #ask-task>Task</button><button #probe-go>Go</button><p #out>waiting</p></body></html>)");
  const std::pair<const char*, bool> cases[] = {{"#ask", true}, {"#ask-free", false}, {"#ask-task", true}};
  for (auto& [button, holds] : cases) {
    // The last case's answer is no sign of this one's: the box is closed once its own is written.
    const std::string waiting = "waiting";
    SciterSetElementHtml(First(gui.hwnd(), "#out"), reinterpret_cast<LPCBYTE>(waiting.data()),
                         static_cast<UINT>(waiting.size()), SIH_REPLACE_CONTENT);
    json ask = winsim::ui::Handle(json{{"cmd", "click"}, {"selector", button}, {"timeoutMs", 200}});
    ASSERT_TRUE(ask.value("ok", false)) << ask.dump();
    ASSERT_EQ(WaitForPrompt().size(), 1u) << button;
    json r = winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#probe-go"}});
    EXPECT_EQ(r.value("ok", false), !holds) << button << " " << r.dump();
    if (holds) {
      EXPECT_NE(r.value("error", "").find("\"Tarn\" is open over it"), std::string::npos) << r.dump();
    }
    EXPECT_TRUE(winsim::ui::Handle(json{{"cmd", "answer"}, {"kind", "messagebox"}, {"value", "no"}})["ok"]);
    EXPECT_TRUE(WaitForText("#out", "no")) << button;
    EXPECT_TRUE(IsWindowEnabled(gui.hwnd())) << button;
  }
}

// GetMessage takes "1. Sent messages 2. Posted messages 3. Input (hardware) messages and system
// internal events", so a user's second click comes after the work that the first click's handler
// posted to its thread; where that work took the button away, the second click finds nothing.
// The window's thread is held while both clicks wait, so that both are queued before the first
// one runs.
TEST(UiAutomation, ASecondClickComesAfterTheWorkTheFirstOnePosted) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui(R"(<html><body><button #defer>Next</button><p #out>waiting</p></body></html>)");
  for (int round = 0; round < 10; ++round) {
    SciterSetStyleAttribute(First(gui.hwnd(), "#defer"), "display", L"inline-block");
    g_deferClicks = 0;
    g_deferRuns = 0;
    std::mutex m;
    std::condition_variable cv;
    bool held = false, released = false;
    winsim::sciter::RunOnWindowThread(gui.hwnd(), [&] {
      std::unique_lock<std::mutex> lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }, std::chrono::milliseconds(0));
    {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    json answers[2];
    std::thread clicks[2];
    for (int i = 0; i < 2; ++i)
      clicks[i] = std::thread([&answers, i] {
        answers[i] = winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#defer"}, {"timeoutMs", 10000}});
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard<std::mutex> lock(m);
      released = true;
    }
    cv.notify_all();
    for (auto& t : clicks) t.join();
    EXPECT_EQ(g_deferClicks.load(), 1) << "round " << round;
    EXPECT_EQ(g_deferRuns.load(), 1) << "round " << round;
    const int ok = answers[0].value("ok", false) + answers[1].value("ok", false);
    EXPECT_EQ(ok, 1) << answers[0].dump() << " " << answers[1].dump();
    const std::string refused = answers[0].value("ok", false) ? answers[1].value("error", "") : answers[0].value("error", "");
    EXPECT_NE(refused.find("#defer is not shown"), std::string::npos) << refused;
  }
}

// Keys go to the element that has the focus, through the kit's key events; what no handler takes
// the element's own behaviour does, as a keyboard user expects of a page ("Keyboard Input": the
// keys go to the window with the keyboard focus; HTML, "sequential focus navigation": Tab and
// Shift+Tab move through the focusable elements, a positive tabindex first, a negative one left
// out; a button is activated by Space, on its release, and by Enter; a link by Enter).
TEST(UiAutomation, KeysReachTheFocusedElementAndItsBehaviour) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui(R"(<html><body><button #key-a>A</button><button #key-hidden style="display:none">H</button>
    <button #key-off disabled>Off</button><input #name><button #key-check type=checkbox>Check</button>
    <a #key-link href="#x">Link</a><button #key-first tabindex=1>First</button><div #key-skip tabindex=-1>skip</div>
    <select #lang><option value=0>English</option><option #de value=2>Deutsch</option></select>
    <p #out>waiting</p></body></html>)");
  TakeEvents();
  const char* order[] = {"#key-first", "#key-a", "#name", "#key-check", "#key-link", "#lang", "#key-first"};
  for (const char* css : order) {
    json r = Key({"Tab"});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(Focused(css)) << css;
  }
  EXPECT_TRUE(Key({"Shift+Tab"}).value("ok", false));
  EXPECT_TRUE(Focused("#lang"));
  int rc = 0;
  RunTool("ui key Tab Tab", &rc);  // the tool: round to the first, then on to A
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Focused("#key-a"));
  EXPECT_EQ(TakeEvents(), "");

  struct Case {
    std::initializer_list<const char*> keys;
    const char* events;
  } cases[] = {
      {{"Space"}, "press:key-a/key click:key-a/key"},
      {{"Enter"}, "press:key-a/key click:key-a/key"},
      {{"Tab", "Tab", "Space"}, "press:key-check/key click:key-check/key changed:key-check/key"},
      {{"Enter"}, ""},  // a check box takes no Enter
      {{"Tab", "Enter"}, "link:key-link/key"},
      {{"Tab", "Escape"}, ""},
  };
  for (auto& c : cases) {
    json r = Key(c.keys);
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(TakeEvents(), c.events) << *c.keys.begin();
  }
  EXPECT_TRUE(Select("#key-check")[0]["checked"]);

  // Typed text: characters into the element, Tab onwards, and Enter on a button.
  json typed = winsim::ui::Handle(json{{"cmd", "type"}, {"selector", "#name"}, {"text", "ab\tc"}});
  EXPECT_TRUE(typed.value("ok", false)) << typed.dump();
  EXPECT_EQ(Select("#name")[0]["text"], "ab");
  EXPECT_TRUE(Focused("#key-check"));
  winsim::ui::Handle(json{{"cmd", "type"}, {"selector", "#key-a"}, {"text", "\r"}});
  EXPECT_EQ(TakeEvents(), "press:key-a/key click:key-a/key");

  // Escape closes an open drop-down list.
  winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#lang"}});
  ASSERT_TRUE(Select("#lang")[0]["state"].get<unsigned>() & STATE_OWNS_POPUP);
  EXPECT_TRUE(Key({"Escape"}).value("ok", false));
  EXPECT_FALSE(Select("#lang")[0]["state"].get<unsigned>() & STATE_OWNS_POPUP);

  json bad = Key({"Hyper+Q"});
  EXPECT_FALSE(bad.value("ok", true));
  EXPECT_NE(bad.value("error", "").find("no key named"), std::string::npos) << bad.dump();
}

// In a dialog the dialog manager takes Enter and Escape that the focused control does not ask
// for (WM_GETDLGCODE): Enter is the default button's command, IDOK when there is none, Escape is
// IDCANCEL ("Dialog Box Keyboard Interface"); Alt+F4 closes the window (WM_SYSCOMMAND SC_CLOSE).
// A message box's keys choose its buttons: Enter and Space the focused one, which is the default
// one (MB_DEFBUTTONn) until Tab or an arrow moves on; Escape its Cancel, or OK in a box with only
// OK, and nothing in another (MessageBox, Remarks).
TEST(UiAutomation, KeysReachADialogsAndAMessageBoxsButtons) {
  winsim::testing::FreshMachine machine;
  GuiWindow gui(R"(<html><body><button #dialog>Dialog</button><button #box-259>YNC 2</button>
    <button #box-3>YNC</button><button #box-0>OK</button><button #box-4>YN</button><button #box-1>OC</button>
    <p #out>waiting</p></body></html>)");
  auto openDialog = [&] {
    json r = winsim::ui::Handle(json{{"cmd", "click"}, {"selector", "#dialog"}, {"timeoutMs", 200}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    bool shown = false;
    for (int i = 0; i < 400 && !shown; ++i) {
      const json list = winsim::ui::Handle(json{{"cmd", "windows"}});
      for (auto& w : list["windows"]) shown = shown || w["page"] == "app://base/ui/dialog.htm";
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(shown);
  };
  TakeEvents();
  openDialog();
  EXPECT_TRUE(Key({"Enter"}).value("ok", false));
  EXPECT_EQ(TakeEvents(), "command:1");
  EXPECT_TRUE(Key({"Tab", "Enter"}).value("ok", false));
  EXPECT_EQ(TakeEvents(), "press:key-dlg/key click:key-dlg/key");
  EXPECT_TRUE(Key({"Escape"}).value("ok", false));
  EXPECT_TRUE(WaitForText("#out", "dialog 2"));
  EXPECT_EQ(TakeEvents(), "command:2");
  openDialog();
  EXPECT_TRUE(Key({"Alt+F4"}).value("ok", false));
  EXPECT_TRUE(WaitForText("#out", "dialog 99"));
  EXPECT_EQ(TakeEvents(), "close");

  struct Case {
    const char* button;
    std::initializer_list<const char*> keys;
    int chosen;
  } cases[] = {
      {"#box-259", {"Enter"}, IDNO},  {"#box-3", {"Escape"}, IDCANCEL},         {"#box-0", {"Escape"}, IDOK},
      {"#box-4", {"Escape", "Tab", "Space"}, IDNO}, {"#box-1", {"Shift+Tab", "Enter"}, IDCANCEL},
  };
  for (auto& c : cases) {
    json r = winsim::ui::Handle(json{{"cmd", "click"}, {"selector", c.button}, {"timeoutMs", 200}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    ASSERT_EQ(WaitForPrompt().size(), 1u) << c.button;
    for (const char* k : c.keys) {
      EXPECT_EQ(winsim::ui::Handle(json{{"cmd", "windows"}})["prompts"].size(), 1u) << c.button << " " << k;
      EXPECT_TRUE(Key({k}).value("ok", false)) << c.button << " " << k;
    }
    EXPECT_TRUE(WaitForText("#out", "box " + std::to_string(c.chosen))) << c.button;
  }
}
