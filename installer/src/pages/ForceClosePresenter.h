// The answer of the forced-close question: 2 (leave it running) or 12 (close it by force); -1
// when the popup ended without one.
#pragma once

#include "IForceCloseView.h"

#include <memory>

namespace VeldInstaller {

class ForceClosePresenter {
 public:
  explicit ForceClosePresenter(std::shared_ptr<IForceCloseView> view) { BindView(view); }
  void BindView(const std::shared_ptr<IForceCloseView>& view) {
    view_ = view;
    result_ = -1;
    view->ConnectClose([this] { OnClose(); });
    view->ConnectCancel([this] { OnClose(); });
    view->ConnectForceClose([this] { OnForceClose(); });
  }
  int GetResult() const { return result_; }

 private:
  void OnClose() { Answer(2); }
  void OnForceClose() { Answer(12); }
  void Answer(int result) {
    if (auto view = view_.lock()) view->Close();
    result_ = result;
  }
  std::weak_ptr<IForceCloseView> view_;
  int result_ = -1;
};

}  // namespace VeldInstaller
