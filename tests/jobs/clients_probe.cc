// Compiled as the clients are (client/CMakeLists.txt): a header of the wrapper layer is
// found, the service's header QUILLORY_PROBED_HEADER must not be.
#include "bits/handles.h"
#include QUILLORY_PROBED_HEADER
