// The proxy page's field rules: addresses, ports and the masked form of an address.
#include "ProxyFields.h"

#include <gtest/gtest.h>

using namespace VeldInstaller;

TEST(ProxyFields, AddressesAndPorts) {
  for (const wchar_t* good : {L"192.168.1.10", L"010.000.000.001", L"255.255.255.255", L"0.0.0.0"})
    EXPECT_TRUE(IsValidIPv4(good)) << std::wstring(good).size();
  for (const wchar_t* bad : {L"256.1.1.1", L"1.2.3", L"1.2.3.4.5", L"1.2.3.", L"a.b.c.d", L"", L"1.2.3.4 "})
    EXPECT_FALSE(IsValidIPv4(bad)) << std::wstring(bad).size();

  const struct {
    const wchar_t* text;
    bool valid;
  } ports[] = {{L"1", true},      {L"8080", true}, {L"65535", true}, {L"0", true},         {L"00", false},
               {L"65536", false}, {L"", false},    {L"-1", false},   {L"99999999999", false}, {L" 3128", true},
               {L"80x", true},    {L"x80", false}};
  for (const auto& p : ports) EXPECT_EQ(IsValidPort(p.text), p.valid) << std::wstring(p.text).size();
}

TEST(ProxyFields, TheMaskedFormPadsEachNumberToThreeDigits) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"10.0.0.1", "010.000.000.001"}, {"192.168.1.10", "192.168.001.010"},
               {"010.001.002.003", "010.001.002.003"}, {"", ""}, {"proxy.example", "proxy.example"},
               {"1.2.3", "1.2.3"}};
  for (const auto& c : cases) {
    std::string text = c.in;
    FormatMaskedIPv4(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}
