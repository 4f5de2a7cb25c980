#ifndef WEBNET_MANAGER_WEBNET_LOG_H
#define WEBNET_MANAGER_WEBNET_LOG_H

#include "log/log.h"

// One run-log record from the session manager, naming the calling function.
#define WEBNET_LOG(level, ...) pivrel_run_log(level, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)

#endif
