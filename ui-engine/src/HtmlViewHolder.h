// The root of the user interface: the GUI loop, the module handle, the GUI thread's apartment.
#pragma once

#include "HtmlGuiLoop.h"

#include <winsim/base.h>

#include <memory>

namespace GuiFramework {

class IViewHolder {
 public:
  virtual void HInstance(HINSTANCE instance) = 0;
  virtual HINSTANCE GetHInstance() = 0;
  virtual std::shared_ptr<IGuiLoop> GetGuiLoop() = 0;
  virtual void Init() = 0;
  virtual ~IViewHolder() = default;
};

class HtmlViewHolder : public IViewHolder {
 public:
  HtmlViewHolder();
  ~HtmlViewHolder() override;
  void HInstance(HINSTANCE instance) override;
  HINSTANCE GetHInstance() override { return instance_; }
  std::shared_ptr<IGuiLoop> GetGuiLoop() override { return loop_; }
  // The GUI thread's apartment and a new loop; a thread of another apartment gets a _com_error
  // with the HRESULT and no loop.
  void Init() override;

 private:
  std::shared_ptr<IGuiLoop> loop_;
  HINSTANCE instance_ = nullptr;
  int apartments_ = 0;
};

}  // namespace GuiFramework
