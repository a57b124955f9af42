// winsim ui, winsim tray and winsim kit: the automation channel's command line, the taskbar,
// and pages rendered or selected outside any window.
#include "commands.h"

#include "winsim/machine.h"
#include "winsim/sciter_host.h"
#include "winsim/strings.h"
#include "winsim/ui_automation.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using nlohmann::json;

// Options "--name value" out of args; the rest stay in order.
struct Parsed {
  std::vector<std::string> words;
  // Keyed by the name without its dashes; a repeated option keeps the last value.
  std::map<std::string, std::string> options;
};
// An option takes whatever follows as its value, so "click #ok --index 2" gives the words click
// and #ok and index=2. A "--name" at the very end has no value and stays a word. Negative numbers
// such as -120 have a single dash, so they remain words too.
Parsed Parse(const Args& args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0 && i + 1 < args.size()) {
      p.options[args[i].substr(2)] = args[i + 1];
      ++i;
    } else
      p.words.push_back(args[i]);
  }
  return p;
}

int UiUsage() {
  std::fprintf(stderr,
               "usage: winsim ui <request> [--pid P] [--hwnd H]\n"
               "  list                          windows, their pages and open prompts of every process\n"
               "  select SELECTOR               matching elements, one JSON object a line\n"
               "  text SELECTOR                 the text of each match, one a line\n"
               "  click SELECTOR [--index N]    click the element as a user does\n"
               "  type SELECTOR TEXT            focus the element and type the text\n"
               "  key KEY...                    press keys where the focus is: Enter, Space, Escape, Tab,\n"
               "                                Shift+Tab, Backspace, Delete, arrows, Home, End, Alt+F4\n"
               "  drag SELECTOR DX DY           drag from the element's middle by DX, DY (moves the window\n"
               "                                where the page answers HTCAPTION)\n"
               "  wheel SELECTOR DELTA          turn the wheel over the element (-120: a notch down)\n"
               "  answer messagebox|menu|folder VALUE   answer the open prompt (ok, yes, 2, D:\\Apps, null...)\n"
               "  png FILE                      a picture of the window\n"
               "  fault                         crash the window's thread (a null write), for tests\n"
               "  tray [click|right-click]      the tray icons, or a click on the first\n"
               "  raw JSON                      any request of the channel\n");
  return 2;
}

// Works on its own copy of the request and adds just the fields that were given. The pid is left
// out because Send uses it to choose the process rather than passing it on.
json WithTarget(json req, const Parsed& p) {
  if (p.options.count("hwnd")) req["hwnd"] = std::stoull(p.options.at("hwnd"));
  if (p.options.count("index")) req["index"] = std::stoul(p.options.at("index"));
  return req;
}

// Sends to the named process, else to each until one answers ok.
json Send(const json& req, const Parsed& p) {
  std::vector<int> pids;
  // A named pid is tried without checking that it is in the list of processes.
  if (p.options.count("pid"))
    pids.push_back(std::stoi(p.options.at("pid")));
  else
    pids = winsim::ui::Processes();
  if (pids.empty()) return json{{"ok", false}, {"error", "no process of this machine shows windows"}};
  json last;
  for (int pid : pids) {
    // A failed request becomes an ordinary error reply, so one unreachable process does not end
    // the search through the others.
    try {
      last = winsim::ui::Request(pid, req);
    } catch (const std::exception& e) {
      last = json{{"ok", false}, {"error", e.what()}};
    }
    // An ok reply with an empty elements array counts as not found and the search goes on; a reply
    // without that field is judged by ok alone. Stopping at the first hit also keeps a click from
    // landing in several processes.
    bool found = last.value("ok", false) && !(last.contains("elements") && last["elements"].empty());
    if (found) return last;
  }
  // With no hit the caller gets the last process's reply. If the first answers ok with no elements
  // and the second throws, the result is the second one's error.
  return last;
}

// Turns a reply into an exit code, so callers can return it directly or stop early when it is
// nonzero. A reply without "ok" counts as failed.
int Report(const json& reply) {
  if (!reply.value("ok", false)) {
    std::fprintf(stderr, "winsim ui: %s\n", reply.value("error", std::string("failed")).c_str());
    return 1;
  }
  return 0;
}

// Lets one argument carry typed values: 2 becomes a number and null a JSON null, while ok or
// D:\Apps does not parse and is sent as a string. To send the digit as text, pass it with its JSON
// quotes.
json ParseValue(const std::string& s) {
  try {
    return json::parse(s);
  } catch (const std::exception&) {
    return json(s);
  }
}

}  // namespace

int UiCommand(const Args& args) {
  Parsed p = Parse(args);
  if (p.words.empty()) return UiUsage();
  const std::string& what = p.words[0];
  if (what == "list") {
    // Asks each process directly instead of through Send, which would stop at the first ok reply.
    // A failure is reported and remembered in rc, and the remaining processes are still listed.
    std::vector<int> pids = p.options.count("pid") ? std::vector<int>{std::stoi(p.options["pid"])} : winsim::ui::Processes();
    int rc = 0;
    for (int pid : pids) {
      try {
        std::cout << winsim::ui::Request(pid, json{{"cmd", "windows"}}).dump() << "\n";
      } catch (const std::exception& e) {
        std::fprintf(stderr, "winsim ui: %s\n", e.what());
        rc = 1;
      }
    }
    return rc;
  }
  // Both words send the same select request; they differ only in how each match is printed.
  if ((what == "select" || what == "text") && p.words.size() == 2) {
    json reply = Send(WithTarget(json{{"cmd", "select"}, {"selector", p.words[1]}}, p), p);
    if (int rc = Report(reply)) return rc;
    for (auto& e : reply["elements"]) std::cout << (what == "text" ? e.value("text", "") : e.dump()) << "\n";
    // No match is exit code 1 without a message, so a script can test for an element.
    return reply["elements"].empty() ? 1 : 0;
  }
  if (what == "click" && p.words.size() == 2)
    return Report(Send(WithTarget(json{{"cmd", "click"}, {"selector", p.words[1]}}, p), p));
  if (what == "type" && p.words.size() == 3)
    return Report(Send(WithTarget(json{{"cmd", "type"}, {"selector", p.words[1]}, {"text", p.words[2]}}, p), p));
  if (what == "key" && p.words.size() >= 2) {
    json keys = json::array();
    // Starts at 1 because word 0 is the request name; the keys keep their command-line order.
    for (size_t i = 1; i < p.words.size(); ++i) keys.push_back(p.words[i]);
    return Report(Send(WithTarget(json{{"cmd", "key"}, {"keys", keys}}, p), p));
  }
  if (what == "drag" && p.words.size() == 4) {
    json reply = Send(WithTarget(json{{"cmd", "drag"}, {"selector", p.words[1]}, {"dx", std::stoi(p.words[2])},
                                      {"dy", std::stoi(p.words[3])}},
                                 p),
                      p);
    if (int rc = Report(reply)) return rc;
    std::cout << reply.dump() << "\n";
    return 0;
  }
  if (what == "wheel" && p.words.size() == 3)
    return Report(Send(WithTarget(json{{"cmd", "wheel"}, {"selector", p.words[1]}, {"delta", std::stoi(p.words[2])}}, p), p));
  // Goes without WithTarget, so --hwnd and --index have no effect here, while --pid still picks
  // the process.
  if (what == "answer" && p.words.size() == 3)
    return Report(Send(json{{"cmd", "answer"}, {"kind", p.words[1]}, {"value", ParseValue(p.words[2])}}, p));
  if (what == "fault" && p.words.size() == 1) return Report(Send(WithTarget(json{{"cmd", "fault"}}, p), p));
  if (what == "png" && p.words.size() == 2) {
    // Made absolute before sending, since the process that receives the path may have a different
    // working directory.
    std::string path = std::filesystem::absolute(p.words[1]).string();
    return Report(Send(WithTarget(json{{"cmd", "png"}, {"path", path}}, p), p));
  }
  if (what == "tray") {
    if (p.words.size() == 1) {
      json reply = Send(json{{"cmd", "tray"}}, p);
      if (int rc = Report(reply)) return rc;
      for (auto& i : reply["icons"]) std::cout << i.dump() << "\n";
      return 0;
    }
    bool right = p.words[1] == "right-click";
    if (!right && p.words[1] != "click") return UiUsage();
    return Report(Send(json{{"cmd", "tray-click"}, {"button", right ? "right" : "left"}}, p));
  }
  // The JSON is sent as written, with no target fields added. The reply is printed even when it
  // reports failure, and the exit code alone tells the two apart.
  if (what == "raw" && p.words.size() == 2) {
    json req;
    try {
      req = json::parse(p.words[1]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "winsim ui: bad request: %s\n", e.what());
      return 2;
    }
    json reply = Send(req, p);
    std::cout << reply.dump() << "\n";
    return reply.value("ok", false) ? 0 : 1;
  }
  return UiUsage();
}

int TrayCommand(const Args& args) {
  std::string what = args.empty() ? "list" : args[0];
  int rc = 0;
  for (int pid : winsim::ui::Processes()) {
    try {
      // Unlike "ui tray", this asks each process and puts its pid before every icon. For restart
      // the reply is ignored: Windows broadcasts a TaskbarCreated message when the taskbar is
      // created, so that programs can add their icons again.
      json reply = winsim::ui::Request(pid, json{{"cmd", what == "restart" ? "taskbar-created" : "tray"}});
      if (what != "restart")
        for (auto& i : reply["icons"]) std::cout << pid << " " << i.dump() << "\n";
    } catch (const std::exception& e) {
      std::fprintf(stderr, "winsim tray: %s\n", e.what());
      rc = 1;
    }
  }
  if (what != "list" && what != "restart") {
    std::fprintf(stderr, "usage: winsim tray [list|restart]\n");
    return 2;
  }
  return rc;
}

namespace {

// A page on the host, with its sub-resources beside it.
winsim::sciter::DocumentPtr LoadPage(const std::string& page) {
  // Binary mode hands the page's bytes to the parser unchanged.
  std::ifstream in(page, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + page);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string abs = std::filesystem::absolute(page).lexically_normal().string();
  std::wstring base = L"file://" + winsim::FromUtf8(abs);
  auto loader = [](const std::wstring& url) -> std::optional<std::string> {
    if (url.rfind(L"file://", 0) != 0) return std::nullopt;  // never the network
    std::ifstream f(winsim::ToUtf8(url.substr(7)), std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
  return winsim::sciter::LoadDocument(ss.str(), base, loader);
}

// Appends the matches to out without clearing it, so an entry the caller put there stays first.
// The callback captures nothing, as a plain function pointer requires, and gets the vector through
// the void pointer. Returning FALSE keeps the enumeration going; TRUE would stop it at the first
// match.
void Collect(HELEMENT he, const std::string& css, std::vector<HELEMENT>& out) {
  SciterSelectElements(
      he, css.c_str(),
      [](HELEMENT e, LPVOID p) -> BOOL {
        static_cast<std::vector<HELEMENT>*>(p)->push_back(e);
        return FALSE;
      },
      &out);
}

}  // namespace

int KitCommand(const Args& args) {
  Parsed p = Parse(args);
  try {
    if (p.words.size() == 3 && p.words[0] == "render") {
      int w = 800, h = 600;
      // Both numbers are needed: 1024x768 converts two, while 1024 alone converts one and is
      // refused. Without the option the page is 800 by 600.
      if (p.options.count("size") && std::sscanf(p.options["size"].c_str(), "%dx%d", &w, &h) != 2) {
        std::fprintf(stderr, "winsim kit: --size takes WIDTHxHEIGHT\n");
        return 2;
      }
      auto doc = LoadPage(p.words[1]);
      // Set before rendering and to the same size as the picture, so layout and image agree.
      winsim::sciter::SetViewSize(doc, w, h);
      if (winsim::sciter::RenderToPng(doc, w, h, p.words[2]) != SCDOM_OK) {
        std::fprintf(stderr, "winsim kit: cannot render to %s\n", p.words[2].c_str());
        return 1;
      }
      return 0;
    }
    if (p.words.size() == 3 && p.words[0] == "select") {
      auto doc = LoadPage(p.words[1]);
      HELEMENT root = nullptr;
      winsim::sciter::GetRootElement(doc, &root);
      std::vector<HELEMENT> matches;
      HELEMENT self = nullptr;
      // Depth 1 tests the root alone and does not climb further. The call serves twice: its result
      // code exposes a bad selector, and self tells whether the root matches, which Collect,
      // searching below the root, would not report.
      if (SciterSelectParent(root, p.words[2].c_str(), 1, &self) != SCDOM_OK) {
        std::fprintf(stderr, "winsim kit: bad selector %s\n", p.words[2].c_str());
        return 2;
      }
      if (self) matches.push_back(root);
      Collect(root, p.words[2], matches);
      for (HELEMENT he : matches) {
        std::string html;
        // TRUE asks for the outer HTML, with the element's own tag. The text arrives as a pointer
        // and a length, so the string is built from both.
        SciterGetElementHtmlCB(
            he, TRUE, [](LPCBYTE b, UINT n, LPVOID o) { static_cast<std::string*>(o)->assign(reinterpret_cast<const char*>(b), n); },
            &html);
        std::cout << html << "\n";
      }
      return matches.empty() ? 1 : 0;
    }
  } catch (const std::exception& e) {
    // An unreadable page lands here, as LoadPage throws for it, and ends with 1 rather than the
    // usage code 2.
    std::fprintf(stderr, "winsim kit: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: winsim kit render PAGE PNG [--size WxH]\n"
               "       winsim kit select PAGE SELECTOR\n");
  return 2;
}
