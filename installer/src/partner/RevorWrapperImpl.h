// The only code that touches the partner's offer library: extracts it from the installer's
// resources, loads it once its signer is the partner, calls its exports, keeps its offer document
// and the user's answer until the installation has carried it out.
#pragma once

#include "IRevorWrapper.h"

#include <winsim/windows.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace VeldInstaller {

class RevorWrapperImpl : public IRevorWrapper {
 public:
  // What the wrapper takes from the build and the run; the defaults are the installer's own.
  struct Environment {
    std::string partnerKey;
    std::wstring publisherSubject;
    std::wstring folder;  // where the library is written; empty: "RevorSDK" in the data folder
    std::function<bool(const std::wstring& path)> extract;  // writes the library to path
    std::function<std::string()> partnerId;
    std::function<std::wstring()> language;  // the interface language's two-letter code
  };
  static Environment DefaultEnvironment();

  explicit RevorWrapperImpl(Environment environment = DefaultEnvironment());
  ~RevorWrapperImpl() override;
  RevorWrapperImpl(const RevorWrapperImpl&) = delete;
  RevorWrapperImpl& operator=(const RevorWrapperImpl&) = delete;

  int InitializeOffer() override;
  void LoadOffers() override;
  void OnConsentAccepted() override {}
  void SetOfferResolved() override;
  void SetOfferAccepted() override;
  void DeclineOffer() override;
  void PresentOffer() override;
  bool IsOfferLoaded() override { return loaded_.load(); }
  std::wstring Value(const std::string& fieldCode) override;
  bool IsEligibleOffer() override;
  void AcceptOfferAsync() override;
  void WaitAcceptThread() override;
  std::wstring GetSdkPath() override;
  bool IsOfferResolved() override { return resolved_.load(); }

  // The two-letter code the library is asked in: the nine interface languages, else "en".
  static std::string LanguageCode(const std::wstring& language);
  // "<log folder>\<log name without its extension>" + suffix; empty without a log file or a ".".
  static std::wstring LogSiblingPath(const std::wstring& logFile, const std::wstring& suffix);

 private:
  void LazyLoad();
  FARPROC GetSdkFunction(const char* name);
  void LoadOffersThread();
  void AcceptOffer();
  void WaitForFinish();
  void DumpOfferJson();
  void RemoveSdkFiles();

  Environment environment_;
  nlohmann::json offer_;
  std::atomic<bool> loaded_{false};
  HMODULE module_ = nullptr;
  std::map<int, std::wstring> paths_;
  std::thread loader_;
  std::mutex acceptLock_;
  std::thread acceptor_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> resolved_{false};
};

}  // namespace VeldInstaller
