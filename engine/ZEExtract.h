// Extraction and testing of the entries of one archive, as a command record asks.
#ifndef ZE_EXTRACT_H
#define ZE_EXTRACT_H

#include <stdint.h>

namespace ze {

class ZEJob;

// Returns the number of entries processed, or -ZE_ERR_*; may throw ZEStop.
int32_t RunExtract(ZEJob& job);

}  // namespace ze

#endif
