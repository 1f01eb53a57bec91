#include "service/daemon/list_queue.h"

#include <chrono>
#include <string>

#include "bits/handles.h"
#include "client/job_listing.h"
#include "client/unicode_text.h"
#include "platform/bits.h"
#include "platform/com/runtime.h"
#include "service/channel/service_probe.h"

namespace {

// A service that answers does so in microseconds; a listing is not held up long by one that
// does not.
constexpr std::chrono::milliseconds kServiceAnswerTimeout(1000);

int Fail(std::FILE* err, const BITS::CManager& manager, HRESULT code) {
  std::u16string text;
  if (manager) manager.GetErrorDescription(code, text);
  std::fprintf(err, "quillory-service: cannot list the jobs. Error:%08X - %s\n",
               static_cast<unsigned>(code), Utf8(text).c_str());
  return 1;
}

int List(bool json, std::FILE* out, std::FILE* err) {
  BITS::CManager manager;
  HRESULT hr = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                                IID_IBackgroundCopyManager, manager.ReceiveUntyped());
  if (FAILED(hr) || !manager) return Fail(err, manager, FAILED(hr) ? hr : E_POINTER);
  ListingOptions options;
  options.json = json;
  options.columns = TerminalColumns(fileno(out));
  bool written = false;
  if (FAILED(hr = WriteJobListing(manager, options, out, &written))) {
    return Fail(err, manager, hr);
  }
  if (!written) {
    std::fprintf(err, "quillory-service: cannot write the listing\n");
    return 1;
  }
  // The listing stands; this is about who transfers it. Beside it, so that the JSON stays
  // one document.
  if (const std::string note = UnansweredServiceNote(kServiceAnswerTimeout); !note.empty()) {
    std::fprintf(err, "quillory-service: warning: %s\n", note.c_str());
  }
  return 0;
}

}  // namespace

int ListQueue(bool json, std::FILE* out, std::FILE* err) {
  if (FAILED(CoInitialize(nullptr))) {
    std::fprintf(err, "quillory-service: cannot start COM\n");
    return 1;
  }
  const int status = List(json, out, err);
  CoUninitialize();
  return status;
}
