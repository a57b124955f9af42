// The answer of a question popup: the popup closes first, then the answer is kept.
#pragma once

#include "IConfirmView.h"

#include <memory>

namespace VeldInstaller {

class ConfirmPresenter {
 public:
  explicit ConfirmPresenter(std::shared_ptr<IConfirmView> view) : view_(view) {
    view->OnCloseButtonClick([this] { Answer(8); });
    view->OnYesClick([this] { Answer(6); });
    view->OnNoClick([this] { Answer(7); });
  }
  // -1 until a button answered; IDYES 6, IDNO 7, IDCLOSE 8.
  int GetAnswer() const { return answer_; }

 private:
  void Answer(int answer) {
    if (auto view = view_.lock()) view->ClosePopup();
    answer_ = answer;
  }
  std::weak_ptr<IConfirmView> view_;
  int answer_ = -1;
};

}  // namespace VeldInstaller
