// Firmware file, boot kernel and flash programming.
#include "dock/TVeltronaKV5Dock.h"
