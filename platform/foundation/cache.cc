#include "platform/foundation/cache.h"
