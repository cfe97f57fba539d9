#include "platform/foundation/dispatch.h"
