#include "WindowSupport.h"

#include "Log.h"

namespace GuiFramework {

void LockGuiLoopForWindow(HWND hwnd, const ViewContext& context) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "window handle " << hwnd << " recive WM_CREATE lock gui loop";
  if (context.guiLoop) context.guiLoop->Lock();
}

void UnlockGuiLoopForWindow(HWND hwnd, const ViewContext& context) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "window handle " << hwnd << " recive WM_DESTROY unlock gui loop";
  if (context.guiLoop) context.guiLoop->UnLock();
}

void SetWindowMediaVar(HWND hwnd, const std::wstring& name, const std::wstring& value) {
  LOG_RECORD(Log::Level::Trace, L"uieg") << "key : " << name << ", value " << value;
  VALUE map, key, val;
  ValueInit(&map);
  ValueInit(&key);
  ValueInit(&val);
  ValueStringDataSet(&key, name.c_str(), static_cast<UINT>(name.size()), UT_STRING_STRING);
  ValueStringDataSet(&val, value.c_str(), static_cast<UINT>(value.size()), UT_STRING_STRING);
  ValueSetValueToKey(&map, &key, &val);
  SciterSetMediaVars(hwnd, &map);
  ValueClear(&val);
  ValueClear(&key);
  ValueClear(&map);
}

}  // namespace GuiFramework
