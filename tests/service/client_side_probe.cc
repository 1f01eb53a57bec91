// Compiled as the service's client side is (tests/service/CMakeLists.txt): a header of the
// client side is found, the transfer-side header QUILLORY_PROBED_HEADER must not be.
#include "service/jobs/transfer_service.h"
#include QUILLORY_PROBED_HEADER
