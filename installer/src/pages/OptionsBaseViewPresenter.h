// The option tree of an options page: reads its check boxes into the options of the run, writes
// the options back into it, keeps parents checked, mixed or unchecked after their children,
// hides options whose host application is missing, and shows the disk-space figures.
#pragma once

#include "HtmlFrameView.h"
#include "cppQuery.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VeldInstaller {

// The words of a text separated by white space.
std::vector<std::wstring> SplitWords(const std::wstring& text);

class OptionsBaseViewPresenter {
 public:
  virtual ~OptionsBaseViewPresenter() = default;
  // A null view is ignored.
  virtual void SetView(GuiFramework::HtmlFrameView* view);
  virtual void SaveToOptions();
  virtual void ShowDiskSpace(const std::wstring& freeText, uint32_t unit, int32_t requiredMb);
  virtual std::wstring GetModuleName(uint32_t moduleMask);
  virtual uint32_t GetFeatureFlag(const std::wstring& feature);
  virtual std::wstring GetPropertyName(const std::wstring& word);
  virtual void CheckSelectedModules();
  virtual void CheckAllOptions();
  virtual void UpdateTreeStates();
  virtual void LoadFromOptions();
  // Forgets the installed choice that the first load of the process kept, for a test that
  // starts on another machine.
  static void ForgetFirstLoad();

  void HideUnavailableOptions();
  void UpdateOptionState(HELEMENT option);
  void CollectChildStates(HELEMENT option, bool& all, bool& any);
  // (checked, skip): a disabled option is not counted, except the core option, which is.
  std::pair<bool, bool> IsLeafChecked(HELEMENT option);

 protected:
  cppQuery::ElementSet Select(const std::string& selector) const;
  GuiFramework::HtmlFrameView* m_PageView = nullptr;
};

}  // namespace VeldInstaller
