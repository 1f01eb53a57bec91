/*
 * Holds one refusal per thread: a newer one replaces it, and reading removes it.
 */
#include "service/names/refusal_note.h"

#include <utility>

namespace {

struct RefusalNote {
  HRESULT code = S_OK;
  std::u16string text;
};

thread_local RefusalNote note;

}  // namespace

void ClearRefusalNote() { note = RefusalNote(); }

void NoteRefusal(HRESULT code, std::u16string text) { note = {code, std::move(text)}; }

std::u16string TakeRefusalNote(HRESULT code) {
  RefusalNote taken = std::exchange(note, RefusalNote());
  // For another code the text is dropped, so an old reason never explains a different failure.
  return taken.code == code ? std::move(taken.text) : std::u16string();
}
