#include "BuildFile.h"
#include "BoundedJson.h"

#include "CommandLineArgs.h"
#include "CrashHandler.h"
#include "FSUtilBase.h"
#include "InstallerResources.h"
#include "JsonSettingsManagerImpl.h"
#include "Log.h"
#include "PathHelpers.h"
#include "RsaStrings.h"
#include "SettingsKeys.h"

#include <winsim/filesystem.h>
#include <winsim/windows.h>

#include <boost/locale/encoding_utf.hpp>
#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = winsim::filesystem;

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";
const wchar_t kErrorLogSwitch[] = L"/js-err-log";

std::string Narrow(const std::wstring& text) { return boost::locale::conv::utf_to_utf<char>(text); }

std::vector<std::wstring> SplitCommandLine(const wchar_t* line) {
  std::vector<std::wstring> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line ? line : L"", &count);
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

// One argument of the raw line, split by the same rules as CommandLineToArgvW, with the
// offset just past its last character (its closing quote included).
struct RawArgument {
  std::wstring value;
  size_t end = 0;
};

std::vector<RawArgument> ScanArguments(const std::wstring& line) {
  std::vector<RawArgument> args;
  const size_t n = line.size();
  size_t i = 0;
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  RawArgument first;
  if (i < n && line[i] == L'"') {
    ++i;
    while (i < n && line[i] != L'"') first.value += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !blank(line[i])) first.value += line[i++];
  }
  first.end = i;
  args.push_back(first);
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    RawArgument arg;
    bool quoted = false;
    while (i < n) {
      wchar_t c = line[i];
      if (blank(c) && !quoted) break;
      if (c == L'\\') {
        size_t count = 0;
        while (i < n && line[i] == L'\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == L'"') {
          arg.value.append(count / 2, L'\\');
          if (count % 2) {
            arg.value += L'"';
            ++i;
          }
        } else {
          arg.value.append(count, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg.value += L'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.value += c;
      ++i;
    }
    arg.end = i;
    args.push_back(arg);
  }
  return args;
}

// Read as a Windows text-mode stream does: each CR LF pair becomes LF.
bool ReadTextFile(const std::wstring& path, std::string* text) {
  std::string bytes;
  if (!BoundedJson::ReadFile(path, &bytes)) return false;
  text->clear();
  text->reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    *text += bytes[i];
  }
  return true;
}

std::wstring ErrorLogPath() {
  std::wstring value = CommandLineArgs::Instance().GetValue(kErrorLogSwitch);
  std::wstring path;
  for (wchar_t c : value)
    if (c != L'"') path += c;
  return path;
}

// Written as a Windows text-mode stream does: LF becomes CR LF.
void WriteErrorLog(const std::wstring& path, const std::vector<std::string>& lines) {
  fs::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
  for (const std::string& line : lines) out << line << "\r\n";
}

}  // namespace

std::string GetAppConfigContent(const std::wstring& path, int32_t* code) {
  std::string text;
  try {
    if (!ReadTextFile(path, &text)) {
      *code = BuildCode::SettingsUnreadable;
      return std::string();
    }
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << e.what();
    *code = BuildCode::SettingsUnreadable;
    return std::string();
  }

  try {
    BoundedJson::Check(text);
    JsonSettingsManager::SortedDocument document;
    std::istringstream stream(text);
    stream >> document;  // one value; what follows it is not examined

    JsonSettingsManagerImpl manager;
    const std::string immutableKey = Base64Decode(Keys::kImmutablePrivateKey);
    const std::string documentKey = Base64Decode(Keys::kDocumentPrivateKey);
    const std::wstring errorLog = ErrorLogPath();
    if (manager.VerifySettings(document, immutableKey, documentKey)) {
      const bool valid = manager.ValidateSettings(document);
      if (!errorLog.empty()) {
        std::vector<std::string> findings;
        for (const std::string& message : manager.Errors())
          if (message.find("Warning. Unknown ") == std::string::npos) findings.push_back(message);
        WriteErrorLog(errorLog, findings);
      }
      if (valid) {
        *code = BuildCode::Done;
        return text;
      }
      *code = BuildCode::SettingsInvalid;
      return std::string();
    }
    if (!errorLog.empty()) WriteErrorLog(errorLog, {"Error: bad signature of the json file."});
    *code = BuildCode::BadSignature;
    return std::string();
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << e.what();
    *code = BuildCode::SettingsInvalid;
    return std::string();
  }
}

std::wstring GetDownloadParametersText(const std::vector<std::wstring>& arguments) {
  const wchar_t* line = GetCommandLineW();
  return GetDownloadParametersText(arguments, line ? line : L"",
                                   CommandLineArgs::Instance().GetValue(kErrorLogSwitch));
}

std::wstring GetDownloadParametersText(const std::vector<std::wstring>& arguments, const std::wstring& commandLine,
                                       const std::wstring& errorLogValue) {
  if (arguments.size() < 7) return std::wstring();
  // The tokens follow argument 6 by position: the first occurrence of its text (or of argument
  // 5's) may lie inside the program or target path, and would let path text pass for tokens.
  const std::vector<RawArgument> raw = ScanArguments(commandLine);
  if (raw.size() < 7 || raw[5].value != arguments[5] || raw[6].value != arguments[6]) return std::wstring();
  std::wstring kept = commandLine.substr(raw[6].end);

  if (!errorLogValue.empty()) {
    const std::wstring name = kErrorLogSwitch;
    const size_t found = kept.find(name);
    if (found != std::wstring::npos) {
      const size_t start = found > 0 ? found - 1 : found;
      const size_t length = (found - start) + name.size() + 1 + errorLogValue.size();
      kept.erase(start, length);
    }
  }
  return kept;
}

std::string DownloadParametersToJson(const std::wstring& text) {
  const auto flags = boost::regex::perl | boost::regex::icase;
  static const boost::wregex token(L"(\"\\S+)=(\\S+\")", flags);
  static const boost::wregex key(L"[a-z0-9_-]+", flags);

  nlohmann::json object = nlohmann::json::object();
  auto from = text.cbegin();
  boost::wsmatch match;
  while (boost::regex_search(from, text.cend(), match, token)) {
    const std::wstring found = match.str(0);
    // The key is all that stands between the opening quote and the first "="; a token whose
    // key holds other characters is no parameter (it would give a cut key and a shifted value).
    const std::wstring name = found.substr(1, found.find(L'=') - 1);
    if (boost::regex_match(name, key)) {
      const std::wstring value = found.substr(name.size() + 2, found.size() - name.size() - 3);
      object[Narrow(name)] = Narrow(value);
    }
    from = match[1].second;
  }
  return object.dump(2);
}

BuildFileResult BuildFile(HMODULE module) {
  BuildFileResult result;
  const std::vector<std::wstring> args = SplitCommandLine(GetCommandLineW());
  if (args.size() < 3 || args[1] != L"-build") return result;
  result.isBuildRun = true;
  // A command-line tool: a crash ends with its dump and records, not with a box nobody answers.
  SetCrashOfferShown(false);
  auto end = [&result](int32_t code) {
    result.exitCode = code;
    return result;
  };

  if (args.size() < 7) {
    LOG_RECORD(Log::Level::Error, kTag) << "Bad command line arguments";
    return end(BuildCode::BadArguments);
  }
  const std::wstring& target = args[2];
  LOG_RECORD(Log::Level::Info, kTag) << "Building installer " << target;

  if (PathFileExistsW(target.c_str())) {
    LOG_RECORD(Log::Level::Error, kTag) << "Target file is already exist " << GetLastError();
    return end(BuildCode::TargetExists);
  }

  const std::wstring modulePath = WinCommon::PathHelpers::ReadWholeName(
      [module](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(module, buffer, size); });
  if (modulePath.empty()) {
    LOG_RECORD(Log::Level::Error, kTag) << "Failed to get current module path, LastError " << GetLastError();
    return end(BuildCode::ModulePathFailed);
  }

  const std::wstring settingsPath = args[3] == L"-jc" ? args[4] : std::wstring();
  if (settingsPath.empty() || !PathFileExistsW(settingsPath.c_str())) {
    LOG_RECORD(Log::Level::Error, kTag) << "Path not found " << settingsPath;
    return end(BuildCode::SettingsPathNotFound);
  }

  LOG_RECORD(Log::Level::Info, kTag) << "Reading app config " << settingsPath;
  int32_t code = BuildCode::Done;
  const std::string document = GetAppConfigContent(settingsPath, &code);
  if (code != BuildCode::Done) return end(code);

  LOG_RECORD(Log::Level::Info, kTag) << "Reading download parameters ...";
  std::string parameters;
  try {
    parameters = DownloadParametersToJson(GetDownloadParametersText(args));
  } catch (const std::runtime_error& e) {
    // The matcher gives up on text it cannot match in bounded work: parameters it cannot read.
    LOG_RECORD(Log::Level::Error, kTag) << "Bad download parameters: " << e.what();
    return end(BuildCode::BadArguments);
  }
  LOG_RECORD(Log::Level::Info, kTag) << parameters;

  LOG_RECORD(Log::Level::Info, kTag) << "Copying " << modulePath << "\n\tto" << target;
  if (!CopyFileW(FSUtilBase::ForFileFunctions(modulePath).c_str(), target.c_str(), TRUE)) {
    LOG_RECORD(Log::Level::Error, kTag) << "Failed to copy file, LastError " << GetLastError();
    return end(BuildCode::CopyFailed);
  }

  LOG_RECORD(Log::Level::Info, kTag) << "Injecting" << " app config and download parameters ...";
  if (!Inject(target.c_str(), parameters, document)) {
    const DWORD error = GetLastError();
    LOG_RECORD(Log::Level::Warning, kTag) << "Inject resources failed, LastError " << error;
    LOG_RECORD(Log::Level::Error, kTag) << "Inject resources failed, LastError " << error;
    // A plain copy under the configured name would pass for a configured installer and would
    // make the next build to this target end with 12.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(target.c_str());
    return end(BuildCode::InjectFailed);
  }

  LOG_RECORD(Log::Level::Info, kTag) << "Inject ok ";
  LOG_RECORD(Log::Level::Info, kTag) << "DONE build " << target;
  return end(BuildCode::Done);
}

}  // namespace VeldInstaller
