// A view window whose holder elements take page views as frames.
#pragma once

#include "HtmlFrameView.h"

#include <list>
#include <map>
#include <memory>

namespace GuiFramework {

class ICompositeView {
 public:
  virtual void AddView(int32_t place, std::shared_ptr<HtmlFrameView> view) = 0;
  virtual void ShowView(std::shared_ptr<HtmlFrameView> view) = 0;
  virtual void HideView(std::shared_ptr<HtmlFrameView> view) = 0;
  virtual void RemoveView(std::shared_ptr<HtmlFrameView> view) = 0;

 protected:
  ~ICompositeView() = default;
};

class HtmlCompositeView : public HtmlView, public ICompositeView {
 public:
  HtmlCompositeView(const std::wstring& pagePath, const ViewContext& context);
  ~HtmlCompositeView() override;
  void AddView(int32_t place, std::shared_ptr<HtmlFrameView> view) override;
  void ShowView(std::shared_ptr<HtmlFrameView> view) override;
  void HideView(std::shared_ptr<HtmlFrameView> view) override;
  void RemoveView(std::shared_ptr<HtmlFrameView> view) override;

 private:
  std::string& SelectorOf(const std::shared_ptr<HtmlFrameView>& view);
  std::map<std::weak_ptr<HtmlFrameView>, std::string, std::owner_less<std::weak_ptr<HtmlFrameView>>> frames_;
  std::list<std::shared_ptr<HtmlFrameView>> removed_;
};

}  // namespace GuiFramework
