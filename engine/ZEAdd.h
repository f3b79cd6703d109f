// Adding files and streams to an archive, and compressing or expanding one stream into
// another, as a command record asks.
#ifndef ZE_ADD_H
#define ZE_ADD_H

#include <stdint.h>

namespace ze {

class ZEJob;

// Both return the number of entries (or streams) processed, or -ZE_ERR_*; may throw ZEStop.
int32_t RunAdd(ZEJob& job);
int32_t RunStreamOp(ZEJob& job);

}  // namespace ze

#endif
