#include "platform/foundation/json.h"
