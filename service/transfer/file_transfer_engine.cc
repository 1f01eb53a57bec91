#include "service/transfer/file_transfer_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "service/files/source_version.h"
#include "service/names/remote_url.h"
#include "service/text/system_errors.h"

namespace {

// Per transfer and Run: large enough to keep a disk busy, small enough that a Run returns
// within a few milliseconds.
constexpr std::size_t kChunkBytes = 1 << 20;

constexpr std::string_view kFile = "file";

class FileTransferEngine final : public TransferEngine {
 public:
  ~FileTransferEngine() override {
    for (auto& [id, transfer] : transfers_) CloseSource(&transfer);
  }

  bool Handles(std::string_view scheme) const override { return scheme == "file"; }

  TransferId Start(const TransferRequest& request, TransferObserver* observer) override {
    TransferId id = next_id_++;
    Transfer transfer;
    // Only file URLs have a path here (remote_url.h); an empty one fails on the first Run.
    if (request.url.scheme == kFile) transfer.path = request.url.path;
    transfer.fd = request.fd;
    transfer.resume_offset = request.resume_offset;
    transfer.validator = request.validator;
    transfer.observer = observer;
    transfers_.emplace(id, std::move(transfer));
    return id;
  }

  UINT64 Stop(TransferId id) override {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return 0;
    // Every chunk is written as it is read: nothing is held back.
    const UINT64 filled =
        found->second.source < 0 ? found->second.resume_offset : found->second.filled;
    CloseSource(&found->second);
    transfers_.erase(found);
    return filled;
  }

  bool Busy() const override { return !transfers_.empty(); }

  void Run(std::chrono::milliseconds max_wait) override {
    if (transfers_.empty()) {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      wake_.wait_for(lock, max_wait, [&] { return woken_; });
      woken_ = false;
      return;
    }
    // Ids first: a callback may not stop another transfer, but Stop from inside one would
    // otherwise invalidate the loop.
    std::vector<TransferId> ids;
    for (const auto& [id, transfer] : transfers_) ids.push_back(id);
    for (TransferId id : ids) {
      auto found = transfers_.find(id);
      if (found == transfers_.end()) continue;
      if (Step(&found->second)) {
        CloseSource(&found->second);
        transfers_.erase(id);
      }
    }
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    woken_ = true;
    wake_.notify_all();
  }

 private:
  struct Transfer {
    std::string path;  // of the source
    int fd = -1;
    UINT64 resume_offset = 0;
    std::string validator;
    TransferObserver* observer = nullptr;
    int source = -1;
    UINT64 filled = 0;
    UINT64 total = 0;
  };

  static void CloseSource(Transfer* transfer) {
    if (transfer->source >= 0) close(transfer->source);
    transfer->source = -1;
  }

  // Moves one transfer on by a chunk. True when it is over (its observer was told).
  bool Step(Transfer* transfer) {
    if (transfer->source < 0) return Open(transfer);
    // One buffer for every step: a chunk each time would allocate and clear a megabyte per
    // Run and transfer.
    if (buffer_.empty()) buffer_.resize(kChunkBytes);
    ssize_t got = pread(transfer->source, buffer_.data(), buffer_.size(),
                        static_cast<off_t>(transfer->filled));
    if (got < 0) {
      return Finish(
          transfer,
          TransferFailed(HresultFromErrno(errno), BG_ERROR_CONTEXT_REMOTE_FILE, errno == EIO, kFile,
                         "Reading the source file " + transfer->path + " failed."));
    }
    if (got == 0) {
      // The source ended: what it holds now is the file.
      return Finish(transfer, TransferSucceeded(kFile));
    }
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      ssize_t put = pwrite(transfer->fd, buffer_.data() + written, got - written,
                           static_cast<off_t>(transfer->filled + written));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        return Finish(transfer, TransferFailed(HresultFromErrno(put < 0 ? errno : ENOSPC),
                                               BG_ERROR_CONTEXT_LOCAL_FILE, false, kFile,
                                               "The data read from " + transfer->path +
                                                   " could not be written to the temporary file."));
      }
      written += static_cast<std::size_t>(put);
    }
    transfer->filled += written;
    transfer->observer->OnProgress(transfer->filled);
    return false;
  }

  bool Open(Transfer* transfer) {
    const std::string& path = transfer->path;
    if (path.empty()) {
      return Finish(transfer, TransferFailed(E_INVALIDARG, BG_ERROR_CONTEXT_REMOTE_FILE, false,
                                             kFile, "The remote name is not a valid file URL."));
    }
    int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
      return Finish(transfer,
                    TransferFailed(HresultFromErrno(errno), BG_ERROR_CONTEXT_REMOTE_FILE, false,
                                   kFile, "The source file " + path + " cannot be opened."));
    }
    struct stat status {};
    if (fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(source);
      return Finish(transfer, TransferFailed(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                                             BG_ERROR_CONTEXT_REMOTE_FILE, false, kFile,
                                             "The source " + path + " is not a regular file."));
    }
    transfer->source = source;
    transfer->total = static_cast<UINT64>(status.st_size);
    // A resume from another version would mix the two.
    std::string version = SourceVersion(status);
    bool same_version = !transfer->validator.empty() && transfer->validator == version &&
                        transfer->resume_offset <= transfer->total;
    transfer->filled = same_version ? transfer->resume_offset : 0;
    // Whatever lies past the start is from an earlier attempt or version: the file holds
    // exactly what belongs to the version now read.
    if (ftruncate(transfer->fd, static_cast<off_t>(transfer->filled)) != 0) {
      return Finish(transfer,
                    TransferFailed(
                        HresultFromErrno(errno), BG_ERROR_CONTEXT_LOCAL_FILE, false, kFile,
                        "The temporary file for " + path + " could not be cut to the bytes kept."));
    }
    transfer->observer->OnStarted(transfer->filled, transfer->total, version);
    return false;
  }

  bool Finish(Transfer* transfer, const TransferOutcome& outcome) {
    transfer->observer->OnFinished(outcome, transfer->filled);
    return true;
  }

  std::map<TransferId, Transfer> transfers_;
  TransferId next_id_ = 1;
  std::vector<char> buffer_;  // kChunkBytes once the first chunk is read
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<TransferEngine> MakeFileTransferEngine() {
  return std::make_unique<FileTransferEngine>();
}
