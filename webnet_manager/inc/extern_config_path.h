#ifndef WEBNET_MANAGER_EXTERN_CONFIG_PATH_H
#define WEBNET_MANAGER_EXTERN_CONFIG_PATH_H

#include <string>

// Path of the JSON file that names the local service's port ("service_port").
// The capture host sets it before it starts the session manager; the
// local-service link reads it. Defined with the link.
extern std::string EXTERN_CONFIG_PATH;

#endif
