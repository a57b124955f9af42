// Delivery of the queue of analytics documents, and its copies on disk.
#pragma once

#include "Nodes.h"

#include <HttpClient.h>

#include <functional>
#include <memory>
#include <string>

namespace AnalyticsLib {

bool IsStatisticsSendingEnabled();
// <folder of the current log file>\<its name up to the last ".">_stat.json; empty without one.
std::wstring GetStatisticsCopyPath();
void SaveJsonToFile(const Json& value, const std::wstring& path);
// <folder>\logs\installation-log.json
std::wstring StoredQueuePath(const std::wstring& folder);

bool SendJsonContent(const std::string& text, const std::shared_ptr<http::Settings>& settings);
bool SendPackage(const std::wstring& folder, const Json& queue, const std::shared_ptr<http::Settings>& settings);
// Whether a queue that could not be sent is stored for a later run (the default). Once the product
// and its data folder are removed there is no later run: the queue is dropped instead of bringing
// the folder back.
void KeepUnsentDocuments(bool keep);

namespace detail {
// The upload itself; tests aim it at a service of their own. Empty: the build's service.
using UploadFunction = std::function<bool(const std::shared_ptr<http::Settings>&, const std::string&)>;
void SetUploadForTesting(UploadFunction upload);
}  // namespace detail

}  // namespace AnalyticsLib
