#include "tool/listing_path.h"

void RunListingPath(const BITS::CManager&, const BITS::CJobList&) {}
