// Message types whose handling belongs to message groups not built yet: each
// is accepted and ignored, keeping the connection. A group's own source file
// replaces its lines here.

#include "webnet_instantiate.h"
#include "webnet_manager_impl.h"

#define WEBNET_PENDING_HANDLER(name)                                                                  \
    template <typename Connection>                                                                    \
    bool WebnetManagerImpl::name(const std::shared_ptr<Connection>&, av_type_t, const unsigned char*, \
                                 unsigned int) {                                                      \
        return true;                                                                                  \
    }                                                                                                 \
    WEBNET_INSTANTIATE_HANDLER(name)

// Bandwidth probing.
WEBNET_PENDING_HANDLER(handle_bandwidth_detect_message)
