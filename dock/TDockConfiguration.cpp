#include "dock/TDockConfiguration.h"
