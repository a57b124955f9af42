// The geo-IP service's proxy: one operation, GetLocationInfo, over a SOAP transport.
#pragma once

#include <WinINetSoapClient.h>

#include <winsim/strings.h>

#include <optional>
#include <string>
#include <vector>

namespace GeoIp {

template <class TClient = WinCommon::WinINetSoapClient>
class CGeoIPServiceT : public TClient {
 public:
  CGeoIPServiceT(const std::wstring& url, const std::string& serviceNamespace)
      : TClient(url), namespace_(serviceNamespace) {}

  // ip: the addresses to locate; none sends the element as nil and the service locates the caller.
  HRESULT GetLocationInfo(const std::vector<std::wstring>* ip, std::wstring* result) {
    if (!result) return E_POINTER;
    HRESULT hr = this->CreateXmlReader();
    if (FAILED(hr)) {
      this->SetClientError(WinCommon::SOAPCLIENT_INITIALIZE_ERROR);
      return hr;
    }
    this->ResetClient();
    WinCommon::SoapEnvelope envelope("GetLocationInfo", namespace_);
    if (!ip) {
      envelope.Nil("ip");
    } else {
      envelope.BeginStruct("ip");
      for (const auto& address : *ip) envelope.Text("string", address);
      envelope.EndStruct("ip");
    }
    this->RequestBody() = envelope.Finish();
    hr = this->SendRequest(winsim::FromUtf8(WinCommon::SoapEnvelope::ActionLine(namespace_, "GetLocationInfo")));
    if (FAILED(hr)) return hr;
    auto answer = WinCommon::ParseSoapAnswer(this->AnswerText(), "GetLocationInfo", namespace_);
    if (!answer) {
      this->SetClientError(WinCommon::SOAPCLIENT_PARSE_ERROR);
      return E_FAIL;
    }
    *result = winsim::FromUtf8(answer->text);
    return S_OK;
  }

 private:
  std::string namespace_;
};

}  // namespace GeoIp
