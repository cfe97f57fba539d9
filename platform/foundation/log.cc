#include "platform/foundation/log.h"
