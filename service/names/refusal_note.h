// Words on why the service refused a name a caller gave (AddFile, AddFileSet, SetRemoteName,
// ReplaceRemotePrefix) or could not deliver a file to its local name (Complete), for the
// manager's GetErrorDescription of the refusal's code: the codes alone (E_INVALIDARG,
// E_ACCESSDENIED) cannot say whether the URL or the local name was refused, which file
// could not be delivered, nor why.
//
// One note per thread: the service's objects run each call on the caller's thread, so the
// thread that was refused is the one that asks. A note lasts until the next name check or
// the next GetErrorDescription on its thread, so ask right after the refused call.
#pragma once

#include <string>

#include "platform/bits.h"

// Starts a name check: any earlier note on this thread is dropped.
void ClearRefusalNote();

// Notes that a name check on this thread ended in `code`, for the reason `text`.
void NoteRefusal(HRESULT code, std::u16string text);

// The note's text when it is for `code`, else empty; the note is dropped either way.
std::u16string TakeRefusalNote(HRESULT code);
