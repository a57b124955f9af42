#include "Utf8Conversion.h"

#include <winsim/windows.h>

#include <cstring>
#include <cwchar>

namespace {

// C strings are measured up to this many characters.
constexpr size_t kMaxCStringLength = 0x1FFFFF;
// Counts up to this stay in the holder's own buffer.
constexpr uint32_t kInlineCount = 30;

Utf8ConvStatus StatusOfLastError() {
  switch (GetLastError()) {
    case ERROR_NO_UNICODE_TRANSLATION: return NoUnicodeTranslation;
    case ERROR_INSUFFICIENT_BUFFER: return BufferTooSmall;
    case ERROR_INVALID_FLAGS:
    case ERROR_INVALID_PARAMETER: return InvalidArgument;
    default: return Failed;
  }
}

template <class Char>
size_t BoundedLength(const Char* text, bool* tooLong) {
  size_t n = 0;
  while (n <= kMaxCStringLength && text[n]) ++n;
  *tooLong = n > kMaxCStringLength;
  return n;
}

// Holder construction shared by both directions.
template <class From, class To, class Converter>
void ConvertInto(const From* text, size_t length, To* inlineBuffer, To*& out, uint32_t& outLength, Converter convert) {
  out = nullptr;
  outLength = 0;
  if (length == 0) {
    out = inlineBuffer;
    return;
  }
  if (length > 0x7FFFFFFF) return;
  uint32_t needed = 0;
  if (convert(text, static_cast<int>(length), nullptr, &needed) != Ok) return;
  To* target = needed <= kInlineCount ? inlineBuffer : new (std::nothrow) To[needed + 1];
  if (!target) return;
  uint32_t count = needed;
  if (convert(text, static_cast<int>(length), target, &count) != Ok) {
    if (target != inlineBuffer) delete[] target;
    return;
  }
  target[count] = To();
  out = target;
  outLength = count;
}

}  // namespace

Utf8ConvStatus WideToUtf8(const wchar_t* source, int sourceLength, char* destination, uint32_t* count) {
  if (!source || sourceLength == 0 || !count) return InvalidArgument;
  int capacity = 0;
  if (destination) {
    if (*count == 0) return BufferTooSmall;
    capacity = static_cast<int>(*count);
  }
  int result = WideCharToMultiByte(CP_UTF8, 0, source, sourceLength, destination, capacity, nullptr, nullptr);
  if (result == 0) return StatusOfLastError();
  *count = static_cast<uint32_t>(result);
  return Ok;
}

Utf8ConvStatus Utf8ToWide(const char* source, int sourceLength, wchar_t* destination, uint32_t* count) {
  if (!source || sourceLength == 0 || !count) return InvalidArgument;
  int capacity = 0;
  if (destination) {
    if (*count == 0) return BufferTooSmall;
    capacity = static_cast<int>(*count);
  }
  int result = MultiByteToWideChar(CP_UTF8, 0, source, sourceLength, destination, capacity);
  if (result == 0) return StatusOfLastError();
  *count = static_cast<uint32_t>(result);
  return Ok;
}

WideToUtf8Holder::WideToUtf8Holder(const std::wstring& text) {
  std::memset(buffer_, 0, sizeof buffer_);
  Convert(text.data(), text.size());
}

WideToUtf8Holder::WideToUtf8Holder(const wchar_t* text) {
  std::memset(buffer_, 0, sizeof buffer_);
  if (!text) return;
  bool tooLong = false;
  size_t length = BoundedLength(text, &tooLong);
  // Converting only the first part of a longer text would pass a cut text on as if whole.
  if (tooLong) return;
  Convert(text, length);
}

void WideToUtf8Holder::Convert(const wchar_t* text, size_t length) {
  ConvertInto(text, length, buffer_, text_, length_, &WideToUtf8);
}

WideToUtf8Holder::~WideToUtf8Holder() {
  if (text_ && text_ != buffer_) delete[] text_;
}

Utf8ToWideHolder::Utf8ToWideHolder(const std::string& text) {
  std::wmemset(buffer_, 0, 32);
  Convert(text.data(), text.size());
}

Utf8ToWideHolder::Utf8ToWideHolder(const char* text) {
  std::wmemset(buffer_, 0, 32);
  if (!text) return;
  bool tooLong = false;
  size_t length = BoundedLength(text, &tooLong);
  if (tooLong) return;
  Convert(text, length);
}

void Utf8ToWideHolder::Convert(const char* text, size_t length) {
  ConvertInto(text, length, buffer_, text_, length_, &Utf8ToWide);
}

Utf8ToWideHolder::~Utf8ToWideHolder() {
  if (text_ && text_ != buffer_) delete[] text_;
}
