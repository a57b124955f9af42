// The update service's offers: a script entry with "update" gets the answer the real service
// gives, its publishers encrypted for the updater's key as the installer expects them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace fakesvc {

// The updater's public key: one-line Base64 of the DER SubjectPublicKeyInfo (the build's
// keys/updater-public.b64). Without one, an "update" entry with publishers is refused.
void SetUpdaterPublicKey(const std::string& base64Der);

// An entry {"path": ..., "update": {"version": "14.1.0.0" or {...}, "downloadLink": ...,
// "publishers": ["C=DE, O=..., CN=...", ...], anything else}} becomes the same entry with that
// answer as "body": a version text becomes {"major","minor","build","revision"}, each string
// publisher its RSA-OAEP (SHA-1) encryption in Base64; other members and values stay as given.
// Other entries come back unchanged. Throws std::invalid_argument with a message for the test.
nlohmann::json ExpandUpdateScript(const nlohmann::json& entry);

}  // namespace fakesvc
