#include "ErrorCodeToText.h"

#include "GetTextLocalizer.h"

#include <boost/format.hpp>

#include <map>

namespace VeldInstaller {

namespace {

const wchar_t kCheckConnection[] =
    L"Please, check your internet connection, firewall and security settings and try again later.";
const wchar_t kCheckSpace[] = L"Please, make sure you have enough space available on the %1% disk.";

// The texts are message ids: the user reads them in the language of the pages.
std::wstring Tr(const wchar_t* id) { return __getttext_translate(id); }

std::wstring Joined(const wchar_t* first, const wchar_t* second) { return Tr(first) + L" " + Tr(second); }

}  // namespace

bool CurlErrorText(std::wstring& text, uint64_t code) {
  static const std::map<uint64_t, std::wstring> texts = {
      {5, L"Unable to resolve proxy."},
      {6, L"Unable to resolve host."},
      {7, L"Failed to connect to remote host or proxy."},
      {18, L"A file transfer was shorter or larger than expected."},
      {28, L"Operation timeout."},
      {42, L"An operation was cancelled by a user."},
      {52, L"Nothing was returned from the server."},
      {55, L"Failed sending data to the server."},
      {56, L"Failure with receiving network data."},
  };
  static const uint64_t tls[] = {35, 53, 54, 58, 59, 60, 64, 66, 77, 80, 82, 83, 90, 91};
  for (uint64_t c : tls) {
    if (c == code) {
      text = Tr(L"Unable to establish SSL connection.");
      return true;
    }
  }
  auto it = texts.find(code);
  if (it == texts.end()) return false;
  text = Tr(it->second.c_str());
  return true;
}

bool HttpStatusText(uint64_t code, std::wstring& text) {
  if (code < 400 || code > 599) return false;
  static const std::map<uint64_t, std::wstring> texts = {
      {400, L"Bad request."},
      {401, L"Unauthorized."},
      {403, L"The server is refusing to give the requested resource because the client does not have access rights "
            L"to the content."},
      {404, L"The server cannot find the requested resource."},
      {405, L"The request method is not supported by the target resource."},
      {407, L"Authentication is needed to be done by a proxy"},
      {408, L"Request timeout."},
      {410, L"The requested content has been permanently deleted from server."},
      {500, L"Internal server error."},
      {502, L"Bad gateway."},
      {503, L"Service Temporarily Unavailable."},
      {504, L"Gateway timeout."},
      {507, L"Insufficient storage."},
  };
  try {
    std::wstring result = (boost::wformat(Tr(L"HTTP Error %d.")) % code).str() + L" ";
    auto it = texts.find(code);
    if (it != texts.end()) result += Tr(it->second.c_str());
    text = result;
    return true;
  } catch (const std::exception&) {
    // A translation that does not fit the pattern.
    return false;
  }
}

bool ErrorCodeToText(std::wstring& text, uint64_t code) {
  if (code < 100) return CurlErrorText(text, code);
  if (code >= 400 && code <= 599) return HttpStatusText(code, text);
  switch (code) {
    case 101:
      text = Joined(L"Error during download initializing.", kCheckConnection);
      return true;
    case 103:
    case 104:
      text = Tr(L"Invalid installation package name.");
      return true;
    case 105:
      text = Joined(L"A problem occurred during the download process.", kCheckSpace);
      return true;
    case 106:
      text = Joined(L"Failed to download installation package.", kCheckConnection);
      return true;
    case 16201:
      text = Tr(L"The installation process was interrupted. Signature is invalid.");
      return true;
    case 16202:
      text = Tr(L"Module has already been installed (the same or higher version).");
      return true;
    case 16203:
      text = Joined(L"A problem occurred during the installation process.", kCheckSpace);
      return true;
    case 16204:
      text = Tr(L"Version doesn't match");
      return true;
    case 16205:
      text = Tr(L"Main module is not installed");
      return true;
    default:
      return false;
  }
}

std::wstring ErrorCodeToText(uint64_t code) {
  std::wstring text;
  ErrorCodeToText(text, code);
  return text;
}

}  // namespace VeldInstaller
