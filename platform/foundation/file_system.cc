#include "platform/foundation/file_system.h"
