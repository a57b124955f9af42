#include "HtmlViewHolder.h"

#include "Log.h"

#include <winsim/com.h>


namespace GuiFramework {

HtmlViewHolder::HtmlViewHolder() { LOG_RECORD(Log::Level::Trace, L"uieg") << "constructor HtmlViewHolder"; }

HtmlViewHolder::~HtmlViewHolder() {
  for (; apartments_ > 0; --apartments_) CoUninitialize();
  loop_.reset();
}

void HtmlViewHolder::HInstance(HINSTANCE instance) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "set hinstance " << static_cast<const void*>(instance);
  instance_ = instance;
}

void HtmlViewHolder::Init() {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "HtmlViewHolder Init";
  // The single-threaded apartment that OLE's initialisation makes of the GUI thread.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The caller gets the HRESULT itself; its text names it in hexadecimal where the system has none.
  if (FAILED(hr)) throw _com_error(hr);
  ++apartments_;
  loop_ = std::make_shared<HtmlGuiLoop>();
}

}  // namespace GuiFramework
