// The test packages built from e2e/fixtures, and copies of them inside a test's machine.
#pragma once

#include "winsim/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace winsim::testing {

#ifndef WINSIM_FIXTURES_DIR
#error "WINSIM_FIXTURES_DIR names the folder of the built test packages"
#endif

inline std::string FixtureHostPath(const std::string& name) { return std::string(WINSIM_FIXTURES_DIR) + "/" + name; }

// Copies a built package to a Windows path of the current machine; keepBytes > 0 keeps only the
// first bytes (a broken download).
inline void PlaceFixture(const std::string& name, const std::wstring& windowsPath, size_t keepBytes = 0) {
  const std::string from = FixtureHostPath(name);
  ASSERT_TRUE(std::filesystem::exists(from)) << "missing test package " << from;
  auto to = winsim::HostPath(windowsPath);
  ASSERT_TRUE(to.has_value());
  std::filesystem::create_directories(std::filesystem::path(*to).parent_path());
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (keepBytes) bytes.resize(std::min(bytes.size(), keepBytes));
  std::ofstream out(*to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

}  // namespace winsim::testing
