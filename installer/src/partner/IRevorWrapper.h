// The partner offer as the pages, the install flow and the main window see it.
#pragma once

#include <string>

namespace VeldInstaller {

class IRevorWrapper {
 public:
  virtual int InitializeOffer() = 0;
  virtual void LoadOffers() = 0;
  virtual void OnConsentAccepted() = 0;
  virtual void SetOfferResolved() = 0;
  virtual void SetOfferAccepted() = 0;
  virtual void DeclineOffer() = 0;
  virtual void PresentOffer() = 0;
  virtual bool IsOfferLoaded() = 0;
  virtual std::wstring Value(const std::string& fieldCode) = 0;
  virtual bool IsEligibleOffer() = 0;
  virtual void AcceptOfferAsync() = 0;
  virtual void WaitAcceptThread() = 0;
  virtual std::wstring GetSdkPath() = 0;
  virtual bool IsOfferResolved() = 0;
  virtual ~IRevorWrapper() = default;
};

// The one wrapper of the process, made on the first call and destroyed at exit.
IRevorWrapper& GetRevorWrapper();
// Puts another wrapper in the place of the process's one (null: the process's own again) and
// gives back the one before; for the pages' tests.
IRevorWrapper* ReplaceRevorWrapper(IRevorWrapper* wrapper);
// Whether the process's wrapper exists: a run that never asked for an offer has nothing to carry
// out or wait for at its end, and need not make one then.
bool IsRevorWrapperCreated();

}  // namespace VeldInstaller
