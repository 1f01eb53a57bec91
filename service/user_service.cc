#include "service/user_service.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/bits.h"
#include "platform/com/class_table.h"
#include "service/channel/service_channel.h"
#include "service/objects/manager.h"
#include "service/objects/service_event_objects.h"
#include "service/scheduling/scheduler.h"
#include "service/store/clocks.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/store_directory.h"
#include "service/transfer/http/curl_transfer_engine.h"
#include "service/transfer/transfer_engines.h"

namespace {

// Final jobs stay readable (through objects still held) this long before they are purged.
constexpr std::uint64_t kTombstoneLifetime = 24ULL * 3600 * 10'000'000;

// The services of this process's stores, kept until the process ends. At exit each service
// thread is stopped and joined here, whoever still holds the service (objects a client never
// released, say): no service thread may run on while the process takes itself apart.
struct ServiceRegistry {
  ~ServiceRegistry() {
    for (auto& [path, service] : services) service->Shutdown();
  }

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TransferService>> services;
};

// Opens the store and purges its old tombstones.
HRESULT OpenUserStore(const std::string& store_file, std::unique_ptr<JobStore>* store,
                      std::string* failure) {
  HRESULT hr = OpenSqliteJobStore(store_file, store);
  if (SUCCEEDED(hr)) hr = (*store)->PurgeFinalJobs(FileTimeNow() - kTombstoneLifetime);
  if (FAILED(hr)) {
    store->reset();
    *failure = "The store is the file " + store_file + ".";
  }
  return hr;
}

HRESULT CreateManagerForCurrentUser(REFIID riid, void** object) {
  *object = nullptr;
  std::shared_ptr<TransferService> service;
  std::string failure_detail;
  // A store that cannot be opened still gives a manager, so that the caller can ask it in
  // words what went wrong and where; its calls that need the store fail with the failure.
  HRESULT failure = ServiceForCurrentUser(&service, &failure_detail);
  return MakeManager(std::move(service), failure, std::move(failure_detail), riid, object);
}

[[maybe_unused]] const bool kRegistered =
    RegisterClassFactory(CLSID_BackgroundCopyManager, &CreateManagerForCurrentUser);

}  // namespace

std::shared_ptr<TransferService> StartService(std::unique_ptr<JobStore> store, ServiceLimits limits,
                                              std::unique_ptr<BackgroundService> background,
                                              ServiceLogLine log) {
  auto objects = std::make_shared<ServiceEventObjects>();
  std::shared_ptr<TransferService> service =
      TransferService::Create(std::move(store), limits, objects);
  objects->Bind(service);
  if (!log) log = [](const std::string&) {};
  service->UseTransfers(std::make_unique<Scheduler>(
      &service->store(), &service->moves(), &service->credentials(), &service->watch(),
      MakeTransferEngines(), service->limits().time_slice,
      std::make_unique<NotifyCommands>(&service->store(), std::move(log))));
  if (background) service->UseBackgroundService(std::move(background));
  return service;
}

HRESULT OpenServiceForCurrentUser(std::shared_ptr<TransferService>* service, std::string* failure,
                                  ServiceLogLine log) {
  service->reset();
  std::string store_file;
  if (HRESULT hr = PrepareStoreDirectory(&store_file, failure); FAILED(hr)) return hr;
  std::unique_ptr<JobStore> store;
  if (HRESULT hr = OpenUserStore(store_file, &store, failure); FAILED(hr)) return hr;
  *service = StartService(std::move(store), ServiceLimits(), {}, std::move(log));
  return S_OK;
}

HRESULT ServiceForCurrentUser(std::shared_ptr<TransferService>* service, std::string* failure) {
  service->reset();
  std::string store_file;
  if (HRESULT hr = PrepareStoreDirectory(&store_file, failure); FAILED(hr)) return hr;
  // One service per store for the life of the process. Made on first use, so destroyed at
  // exit before every static object that was there when the first service started.
  static ServiceRegistry registry;
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.services.find(store_file);
  if (found != registry.services.end()) {
    *service = found->second;
    return S_OK;
  }
  std::unique_ptr<JobStore> store;
  if (HRESULT hr = OpenUserStore(store_file, &store, failure); FAILED(hr)) return hr;
  // The channel lives as long as the service, whose transfers (and their lines) stop first.
  auto channel = std::make_unique<ServiceChannel>();
  ServiceChannel* client_log = channel.get();
  *service = StartService(std::move(store), ServiceLimits(), std::move(channel),
                          [client_log](const std::string& line) { client_log->Log(line); });
  registry.services.emplace(store_file, *service);
  return S_OK;
}

bool SetUpTransfersForLogins() { return SetUpHttpLibrary(); }
