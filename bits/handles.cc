/*
 * Each text accessor turns away an empty handle, then gives ReceiveText a lambda that makes one
 * service call with the out-pointer it is handed. ReceiveText fills the caller's string, and its
 * result is returned as is.
 */
#include "bits/handles.h"

#include "bits/text_result.h"

namespace BITS {

HRESULT CManager::GetErrorDescription(HRESULT result, std::u16string& description,
                                      DWORD language) const {
  if (!*this) return E_POINTER;
  return ReceiveText(description, [&](LPWSTR* text) {
    // The interface takes the language before the out-pointer; here it comes last, which lets it
    // have a default.
    return get()->GetErrorDescription(result, language, text);
  });
}

HRESULT CJob::GetDisplayName(std::u16string& display_name) const {
  if (!*this) return E_POINTER;
  return ReceiveText(display_name, [&](LPWSTR* text) { return get()->GetDisplayName(text); });
}

HRESULT CError::GetErrorDescription(std::u16string& description, DWORD language) const {
  if (!*this) return E_POINTER;
  return ReceiveText(description,
                     [&](LPWSTR* text) { return get()->GetErrorDescription(language, text); });
}

HRESULT CError::GetErrorContextDescription(std::u16string& context_description,
                                           DWORD language) const {
  if (!*this) return E_POINTER;
  return ReceiveText(context_description, [&](LPWSTR* text) {
    return get()->GetErrorContextDescription(language, text);
  });
}

HRESULT CError::GetProtocol(std::u16string& protocol) const {
  // Must precede the call: on an empty handle get() is null, and the lambda would call through it.
  if (!*this) return E_POINTER;
  return ReceiveText(protocol, [&](LPWSTR* text) { return get()->GetProtocol(text); });
}

}  // namespace BITS
