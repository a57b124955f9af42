// The balloon's presenter: the balloon handles its controls itself.
#pragma once

#include <memory>

class IBalloonView;

class PopupTrayPresenter {
 public:
  explicit PopupTrayPresenter(std::shared_ptr<IBalloonView>) {}
};
