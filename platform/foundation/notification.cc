#include "platform/foundation/notification.h"
