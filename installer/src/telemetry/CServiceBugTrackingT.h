// The bug-tracking service's proxy: one operation, AddBug, over a SOAP transport.
#pragma once

#include <WinINetSoapClient.h>

#include <winsim/strings.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ServiceBugTracking {

// Text and binary members left unset go out as nil.
struct AddBugParameter {
  std::optional<std::wstring> Title, Description, ProductName, ProductVersion, TesterName, TesterEmail,
      WindowsVersion, MSOffice, IEVersion, FirefoxVersion, DefaultBrowser, CPU;
  int32_t RAM = 0;
  std::optional<std::wstring> InstalledPath;
  int32_t AvailableSpace = 0;
  std::optional<std::wstring> LicenseKey, AttachName;
  std::optional<std::vector<unsigned char>> Data;
  int32_t RegistrySize = 0;
  std::optional<std::wstring> CurrLan;
};

struct AddBugResult {
  int32_t Id = 0;
  bool Result = false;
  std::wstring Message;
};

template <class TClient = WinCommon::WinINetSoapClient>
class CServiceBugTrackingT : public TClient {
 public:
  CServiceBugTrackingT(const std::wstring& url, const std::string& serviceNamespace)
      : TClient(url), namespace_(serviceNamespace) {}

  HRESULT AddBug(const AddBugParameter& p, AddBugResult* result) {
    if (!result) return E_POINTER;
    HRESULT hr = this->CreateXmlReader();
    if (FAILED(hr)) {
      this->SetClientError(WinCommon::SOAPCLIENT_INITIALIZE_ERROR);
      return hr;
    }
    this->ResetClient();
    WinCommon::SoapEnvelope envelope("AddBug", namespace_);
    envelope.BeginStruct("param")
        .Text("Title", p.Title)
        .Text("Description", p.Description)
        .Text("ProductName", p.ProductName)
        .Text("ProductVersion", p.ProductVersion)
        .Text("TesterName", p.TesterName)
        .Text("TesterEmail", p.TesterEmail)
        .Text("WindowsVersion", p.WindowsVersion)
        .Text("MSOffice", p.MSOffice)
        .Text("IEVersion", p.IEVersion)
        .Text("FirefoxVersion", p.FirefoxVersion)
        .Text("DefaultBrowser", p.DefaultBrowser)
        .Text("CPU", p.CPU)
        .Int("RAM", p.RAM)
        .Text("InstalledPath", p.InstalledPath)
        .Int("AvailableSpace", p.AvailableSpace)
        .Text("LicenseKey", p.LicenseKey)
        .Text("AttachName", p.AttachName)
        .Binary("Data", p.Data)
        .Int("RegistrySize", p.RegistrySize)
        .Text("CurrLan", p.CurrLan)
        .EndStruct("param");
    this->RequestBody() = envelope.Finish();
    hr = this->SendRequest(winsim::FromUtf8(WinCommon::SoapEnvelope::ActionLine(namespace_, "AddBug")));
    if (FAILED(hr)) return hr;
    auto answer = WinCommon::ParseSoapAnswer(this->AnswerText(), "AddBug", namespace_);
    if (!answer) {
      this->SetClientError(WinCommon::SOAPCLIENT_PARSE_ERROR);
      return E_FAIL;
    }
    AddBugResult parsed;
    try {
      for (const auto& [name, text] : answer->members) {
        if (name == "Id") parsed.Id = std::stoi(text);
        if (name == "Result") parsed.Result = text == "true" || text == "1";
        if (name == "Message") parsed.Message = winsim::FromUtf8(text);
      }
    } catch (const std::exception&) {
      this->SetClientError(WinCommon::SOAPCLIENT_PARSE_ERROR);
      return E_FAIL;
    }
    *result = parsed;
    return S_OK;
  }

 private:
  std::string namespace_;
};

}  // namespace ServiceBugTracking
