#include "platform/foundation/bundle.h"
