#include "service/daemon/list_queue.h"

#include <string>

#include "bits/handles.h"
#include "client/job_listing.h"
#include "client/unicode_text.h"
#include "platform/bits.h"
#include "platform/com/runtime.h"

namespace {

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
