// The handles of the service's objects that the program keeps, and their text accessors.
//
// BITS::CManager, BITS::CJob, BITS::CError and BITS::CFile each hold exactly one interface
// pointer and nothing else; ownership as in bits/interface_handle.h (owning by default,
// BITS::CBorrowed<...> for a pointer passed into a callback). Every other interface pointer
// the program keeps is a BITS::CHandle<Interface> by the same rule; lists of job and file
// handles are BITS::CJobList and BITS::CFileList (bits/handle_list.h).
//
// Text accessors: each takes the out string by reference and follows the text result rule of
// bits/text_result.h: on failure the string keeps what it held; on success it holds exactly
// the service's text (empty when the service gave none) and the service's result, S_FALSE
// included, is returned unchanged. On an empty handle an accessor returns E_POINTER and calls
// nothing. The language identifier defaults to LANG_USER_DEFAULT (0x0400).
#pragma once

#include <string>

#include "bits/handle_list.h"
#include "bits/interface_handle.h"
#include "platform/bits.h"
#include "platform/com/hresult.h"
#include "platform/win32/types.h"

namespace BITS {

class CManager : public CHandle<IBackgroundCopyManager> {
 public:
  // The service's text for `result` (IBackgroundCopyManager::GetErrorDescription).
  HRESULT GetErrorDescription(HRESULT result, std::u16string& description,
                              DWORD language = LANG_USER_DEFAULT) const;
};

class CJob : public CHandle<IBackgroundCopyJob> {
 public:
  HRESULT GetDisplayName(std::u16string& display_name) const;
};

class CError : public CHandle<IBackgroundCopyError> {
 public:
  HRESULT GetErrorDescription(std::u16string& description,
                              DWORD language = LANG_USER_DEFAULT) const;
  HRESULT GetErrorContextDescription(std::u16string& context_description,
                                     DWORD language = LANG_USER_DEFAULT) const;
  HRESULT GetProtocol(std::u16string& protocol) const;
};

class CFile : public CHandle<IBackgroundCopyFile> {};

using CJobList = CHandleList<CJob>;
using CFileList = CHandleList<CFile>;

}  // namespace BITS
