#include "service/daemon/list_queue.h"

#include <chrono>
#include <string>
#include <vector>

#include "service/daemon/queue_json.h"
#include "service/daemon/queue_listing.h"
#include "service/daemon/queue_table.h"
#include "service/daemon/service_probe.h"
#include "service/store/store_directory.h"
#include "service/store/store_errors.h"
#include "service/text/store_result_text.h"
#include "service/text/wide_text.h"

namespace {

// A service that answers does so in microseconds; a listing is not held up long by one that
// does not.
constexpr std::chrono::milliseconds kServiceAnswerTimeout(1000);

// One line: what failed (naming the store unless the code's text does), the code, its text
// and, when known, the words of what was refused.
int Fail(std::FILE* err, const std::string& store_path, HRESULT code,
         const std::string& detail = {}) {
  const std::u16string text = StoreResultText(code, store_path);
  std::string what = store_path.empty() ? "cannot find the job queue" : "cannot read the job queue";
  if (!store_path.empty() && text == StoreResultText(code, "")) what += " " + store_path;
  std::string words = Utf16ToUtf8(text);
  if (!detail.empty()) words += " " + detail;
  std::fprintf(err, "quillory-service: %s. Error:%08X - %s\n", what.c_str(),
               static_cast<unsigned>(code), words.c_str());
  return 1;
}

}  // namespace

int ListQueue(bool json, std::FILE* out, std::FILE* err) {
  std::string store_path;
  std::string why;
  const HRESULT found = FindStoreFile(&store_path, &why);
  if (FAILED(found)) return Fail(err, store_path, found, why);
  std::vector<ListedJob> jobs;
  // A store directory that does not exist holds no store: nothing to read, nothing to make.
  if (found == S_OK) {
    if (HRESULT hr = ReadQueueListing(store_path, &jobs); FAILED(hr)) {
      return Fail(err, store_path, hr);
    }
  }
  const std::string text =
      json ? FormatQueueJson(store_path, jobs) : FormatQueueTable(store_path, jobs);
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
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
