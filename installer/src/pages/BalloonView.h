// The small popup next to the notification area while a run works out of sight: the progress
// label, the error state with its choices, the interruption and the automatic update.
#pragma once

#include "Action.h"
#include "Balloon_t.h"
#include "BaseHtmlView.h"
#include "IBalloonView.h"

#include <memory>
#include <string>

namespace VeldInstaller {

class BalloonView : public IBalloonView, public BaseHtmlView, public std::enable_shared_from_this<BalloonView> {
 public:
  BalloonView(const std::wstring& pagePath, Balloon_t type, const GuiFramework::ViewContext& context);
  ~BalloonView() override;

  HWND GetHwnd() override { return HtmlView::GetHwnd(); }
  void SetCurrentModeLabel(const Action& action);
  void ShowError(const std::wstring& text);
  void UpdateProgressText();
  void OnShow() override;
  void OnDisplayChange(LPARAM param) override { PlaceNearTaskbar(param); }
  void PlaceNearTaskbar(LPARAM param);
  bool HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) override;
  Balloon_t GetType() const { return type_; }

  // The label of a progress record and whether it is kept: the state that every balloon of the
  // process shares, so that the next balloon shows the current label or error at once.
  static std::wstring LastText();
  // The bar's value that goes with the text.
  static int LastPercent();
  static bool IsErrorShown();
  static void ResetSharedState();
  // " 45% complete" (translated).
  static std::wstring FormatPercentComplete(unsigned percent);

 private:
  // Runs the task on the balloon's thread while the balloon lives.
  void Post(std::function<void(BalloonView&)> task);

  Balloon_t type_;
  std::wstring path_;
};

}  // namespace VeldInstaller
