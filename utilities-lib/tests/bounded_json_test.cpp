#include "BoundedJson.h"

#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

std::string Nested(int levels, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += i % 2 ? "[" : "{\"a\":";
  text += inner;
  for (int i = levels; i-- > 0;) text += i % 2 ? "]" : "}";
  return text;
}

}  // namespace

TEST(BoundedJsonTest, NestingAndLengthAreBoundedBeforeParsing) {
  const std::string deep = "nested deeper than 256 levels", longer = "longer than 4194304 bytes";
  struct Case { const char* what; std::string text; std::string error; };  // no error: it parses
  const Case cases[] = {
      {"256 levels", Nested(256), ""},
      {"257 levels", Nested(257), deep},
      {"200 000 levels", Nested(200000), deep},
      // Brackets in strings, escaped quotes among them, are text, not nesting.
      {"brackets in a string", Nested(200, "\"\\\"" + std::string(1000, '[') + "\\\\\""), ""},
      {"closers first earn no depth", "]]]]" + Nested(257), deep},
      {"longest document", "\"" + std::string(BoundedJson::kMaxBytes - 2, 'x') + "\"", ""},
      {"one byte longer", "\"" + std::string(BoundedJson::kMaxBytes - 1, 'x') + "\"", longer},
  };
  for (const auto& c : cases) {
    try {
      BoundedJson::Parse<nlohmann::json>(c.text);
      EXPECT_EQ(c.error, "") << c.what;
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_NE(c.error, "") << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

namespace {

// What ReadFile made of a path: the bytes, a refusal's text, or "(none)" when nothing opened.
std::string Outcome(const std::wstring& path) {
  std::string bytes;
  try {
    return BoundedJson::ReadFile(path, &bytes) ? bytes : "(none)";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

}  // namespace

// Whatever another user leaves at a file's name ends the read at once: a document is read, a pipe
// (with or without a writer that never writes), a device and a huge file are refused with their
// reason, a folder or nothing opens nothing.
TEST(BoundedJsonTest, ReadingAFileTakesOnlyARegularFileAndOnlyToTheBound) {
  namespace fs = winsim::filesystem;
  winsim::testing::FreshMachine machine;
  fs::create_directories(fs::path(L"C:\\Shared\\folder"));
  fs::ofstream(fs::path(L"C:\\Shared\\doc.json")) << "{\"a\":1}";
  const std::string pipe = machine.Host(L"C:\\Shared\\pipe.json"), held = machine.Host(L"C:\\Shared\\held.json");
  ASSERT_TRUE(winsim::testing::MakePipe(pipe));
  ASSERT_TRUE(winsim::testing::MakePipe(held));
  const int writer = winsim::testing::OpenPipeWriter(held);  // holds its end open, never writes
  ASSERT_GE(writer, 0);
  {
    // 512 MiB, sparse: nothing of it written.
    HANDLE huge = CreateFileW(L"C:\\Shared\\huge.json", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(huge, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = 512ll << 20;
    ASSERT_TRUE(SetFilePointerEx(huge, end, nullptr, FILE_BEGIN) && SetEndOfFile(huge));
    CloseHandle(huge);
  }

  const struct {
    const wchar_t* path;
    const char* outcome;  // the bytes, or a part of the refusal
  } cases[] = {
      {L"C:\\Shared\\doc.json", "{\"a\":1}"},
      {L"C:\\Shared\\pipe.json", "is not a regular file"},
      {L"C:\\Shared\\held.json", "is not a regular file"},
      {L"Z:\\dev\\zero", "is not a regular file"},
      {L"C:\\Shared\\huge.json", "is longer than 4194304 bytes"},
      {L"C:\\Shared\\folder", "(none)"},
      {L"C:\\Shared\\missing.json", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winsim::ToUtf8(c.path));
    const auto start = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&c] { return Outcome(c.path); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not end";
      // Lets a read that waits for a writer go, so that the test ends.
      winsim::testing::CloseHostDescriptor(winsim::testing::OpenPipeWriter(pipe));
      winsim::testing::CloseHostDescriptor(writer);
      return;
    }
    EXPECT_NE(read.get().find(c.outcome), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  winsim::testing::CloseHostDescriptor(writer);
}
