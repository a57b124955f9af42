// UTF-8 conversion with a small status code, and the holders through which text crosses between
// wide strings and UTF-8. A holder's null pointer means the conversion failed.
#pragma once

#include <cstdint>
#include <string>

enum Utf8ConvStatus : int32_t {
  Ok = 0,
  Failed = 1,
  InvalidArgument = 3,
  BufferTooSmall = 8,
  NoUnicodeTranslation = 9,
};

// Lengths and counts are in elements: wchar_t units on the wide side, bytes on the UTF-8 side.
// count: in, the destination's capacity; out, the elements written (or needed, without a destination).
Utf8ConvStatus WideToUtf8(const wchar_t* source, int sourceLength, char* destination, uint32_t* count);
Utf8ConvStatus Utf8ToWide(const char* source, int sourceLength, wchar_t* destination, uint32_t* count);

class WideToUtf8Holder {
 public:
  explicit WideToUtf8Holder(const std::wstring& text);
  explicit WideToUtf8Holder(const wchar_t* text);
  ~WideToUtf8Holder();
  WideToUtf8Holder(const WideToUtf8Holder&) = delete;
  WideToUtf8Holder& operator=(const WideToUtf8Holder&) = delete;

  const char* get() const { return text_; }
  operator const char*() const { return text_; }
  uint32_t length() const { return length_; }  // bytes, without the NUL
  bool IsInline() const { return text_ == buffer_; }

 private:
  void Convert(const wchar_t* text, size_t length);
  char buffer_[32];
  char* text_ = nullptr;
  uint32_t length_ = 0;
};

class Utf8ToWideHolder {
 public:
  explicit Utf8ToWideHolder(const std::string& text);
  explicit Utf8ToWideHolder(const char* text);
  ~Utf8ToWideHolder();
  Utf8ToWideHolder(const Utf8ToWideHolder&) = delete;
  Utf8ToWideHolder& operator=(const Utf8ToWideHolder&) = delete;

  const wchar_t* get() const { return text_; }
  operator const wchar_t*() const { return text_; }
  uint32_t length() const { return length_; }  // characters, without the NUL
  bool IsInline() const { return text_ == buffer_; }

 private:
  void Convert(const char* text, size_t length);
  wchar_t buffer_[32];
  wchar_t* text_ = nullptr;
  uint32_t length_ = 0;
};
