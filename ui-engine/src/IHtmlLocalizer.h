#pragma once

#include "ILocalizer.h"
#include "IView.h"
#include "cppQuery.h"

#include <boost/shared_ptr.hpp>

namespace GuiFramework {

class IHtmlLocalizer {
 public:
  virtual void Localize(std::shared_ptr<ILocale> locale, IView& view) = 0;
  virtual void LocalizeElements(std::shared_ptr<ILocale> locale, IView& view, cppQuery::ElementSet& elements) = 0;
  virtual bool HandleMethodCall(std::shared_ptr<ILocalizer> localizer, HELEMENT element, METHOD_PARAMS* params) = 0;
  virtual ~IHtmlLocalizer() = default;
};

class CustomHtmlLocalizer : public IHtmlLocalizer {
 public:
  static boost::shared_ptr<IHtmlLocalizer> Create();
  void Localize(std::shared_ptr<ILocale> locale, IView& view) override;
  void LocalizeElements(std::shared_ptr<ILocale> locale, IView& view, cppQuery::ElementSet& elements) override;
  bool HandleMethodCall(std::shared_ptr<ILocalizer> localizer, HELEMENT element, METHOD_PARAMS* params) override;
  static void LocalizeElement(std::shared_ptr<ILocalizer> localizer, HELEMENT element);
};

}  // namespace GuiFramework
