// The partner's offer library as this machine has it: the six C exports of the offer SDK, scripted
// by a fixture file that the machine names, never the network. Every call is appended, with the
// thread it came on, to the machine's call log so that tests can check the order of calls.
//
// machine.json: "partner_sdk": {"fixture": "<host path>", "calls": "<host path of the call log>"}
// The fixture:  {"offer_file": "<document beside the fixture>" | "offer_text": "<literal text>",
//                "delay_ms": {"<export>": <milliseconds>, ...}}
// Neither offer member: the load answers a null pointer. Image fields whose "url" is a bare file
// name are turned into the file of the fixture's folder.
#include <nlohmann/json.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#define REVOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::u16string g_answer;  // owned here; valid until the next load

std::string MachineRoot() {
  if (const char* root = std::getenv("WINSIM_ROOT")) return root;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/winsim/default";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json Settings() {
  nlohmann::json machine = nlohmann::json::parse(ReadFile(MachineRoot() + "/machine.json"), nullptr, false);
  if (!machine.is_object() || !machine.contains("partner_sdk") || !machine["partner_sdk"].is_object())
    return nlohmann::json::object();
  return machine["partner_sdk"];
}

std::string SettingPath(const char* name, const std::string& fallback) {
  nlohmann::json settings = Settings();
  if (settings.contains(name) && settings[name].is_string()) return settings[name].get<std::string>();
  return fallback;
}

nlohmann::json Fixture(std::string* folder) {
  std::string path = SettingPath("fixture", "");
  if (path.empty()) return nlohmann::json::object();
  size_t slash = path.find_last_of('/');
  *folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  nlohmann::json fixture = nlohmann::json::parse(ReadFile(path), nullptr, false);
  return fixture.is_object() ? fixture : nlohmann::json::object();
}

void Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::ofstream out(SettingPath("calls", MachineRoot() + "/partner-sdk-calls.log"), std::ios::app);
  out << static_cast<long>(syscall(SYS_gettid)) << ' ' << call << '\n';
}

void Delay(const char* name) {
  std::string folder;
  nlohmann::json fixture = Fixture(&folder);
  if (!fixture.contains("delay_ms") || !fixture["delay_ms"].is_object()) return;
  auto delay = fixture["delay_ms"].value(name, 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// A picture named by its bare file name lies beside the fixture; the kit reads it as a file of
// the host drive.
std::string WithLocalImages(const std::string& text, const std::string& folder) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return text;
  auto offer = document.find("active_offer");
  if (offer == document.end() || !offer->is_object()) return text;
  auto copy = offer->find("offer_copy");
  if (copy == offer->end() || !copy->is_array()) return text;
  for (auto& field : *copy) {
    if (!field.is_object() || !field.contains("url") || !field["url"].is_string()) continue;
    std::string url = field["url"].get<std::string>();
    if (url.empty() || url.find(':') != std::string::npos || url.find('/') != std::string::npos) continue;
    std::string absolute = folder;
    if (!absolute.empty() && absolute[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + absolute;
    }
    field["url"] = "file:///Z:" + absolute + "/" + url;
  }
  return document.dump();
}

}  // namespace

REVOR_EXPORT int InitializeWithDownloadPreference(const char* partnerKey, int preference) {
  Record(std::string("InitializeWithDownloadPreference(") + (partnerKey ? partnerKey : "") + "," +
         std::to_string(preference) + ")");
  Delay("InitializeWithDownloadPreference");
  return 0;
}

REVOR_EXPORT const char16_t* LoadOffersSimpleWithLanguage(const char* partnerId, const char* language) {
  Record(std::string("LoadOffersSimpleWithLanguage(") + (partnerId ? partnerId : "") + "," +
         (language ? language : "") + ")");
  Delay("LoadOffersSimpleWithLanguage");
  std::string folder;
  nlohmann::json fixture = Fixture(&folder);
  std::string text;
  if (fixture.contains("offer_file") && fixture["offer_file"].is_string())
    text = WithLocalImages(ReadFile(folder + "/" + fixture["offer_file"].get<std::string>()), folder);
  else if (fixture.contains("offer_text") && fixture["offer_text"].is_string())
    text = fixture["offer_text"].get<std::string>();
  else
    return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answer = Utf16(text);
  return g_answer.c_str();
}

#ifndef REVOR_SDK_WITHOUT_PRESENT_AND_ACCEPT
REVOR_EXPORT int PresentOffer() {
  Record("PresentOffer()");
  Delay("PresentOffer");
  return 0;
}

REVOR_EXPORT int AcceptOffer() {
  Record("AcceptOffer()");
  Delay("AcceptOffer");
  return 0;
}
#endif

REVOR_EXPORT int DeclineOffer() {
  Record("DeclineOffer()");
  Delay("DeclineOffer");
  return 0;
}

REVOR_EXPORT int WaitForFinish() {
  Delay("WaitForFinish");
  Record("WaitForFinish()");
  return 0;
}
