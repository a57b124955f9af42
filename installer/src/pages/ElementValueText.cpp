#include "ElementValueText.h"

namespace VeldInstaller {

std::wstring ElementValueText(const cppQuery::ElementSet& set) {
  if (set.Empty()) return std::wstring();
  VALUE v{};
  ValueInit(&v);
  SciterGetValue(set[0], &v);
  std::wstring text;
  LPCWSTR chars = nullptr;
  UINT count = 0;
  if (ValueStringData(&v, &chars, &count) == HV_OK && chars) text.assign(chars, count);
  ValueClear(&v);
  return text;
}

}  // namespace VeldInstaller
