// The session manager's worker threads. Each runs while the manager runs;
// the queue-driven ones sleep on their queue until woken by work or by exit.

#include "time/time.h"
#include "webnet_manager_impl.h"

namespace {

const unsigned long DETECT_POLL_MS = 10;

}  // namespace

void WebnetManagerImpl::handle_webnet_detect_thread() {
    // Probe rounds are scheduled here; the thread ends by itself once the
    // running flag is clear.
    while (running_) {
        Pivrel::pivrel_ms_sleep(DETECT_POLL_MS);
    }
}
