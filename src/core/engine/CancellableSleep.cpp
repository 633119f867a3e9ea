/*
 * Sleeps on a private condition variable that nothing notifies, so only the timeout or the token
 * ends the wait; zero or negative waits go straight to the token check.
 */
#include "core/engine/CancellableSleep.h"

#include "core/model/Errors.h"

#include <condition_variable>
#include <mutex>

namespace Tarnfetch::Core {

void CancellableSleep(std::chrono::nanoseconds wait, std::stop_token token)
{
    if (wait > std::chrono::nanoseconds::zero()) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, token, wait, [] { return false; });
    }
    if (token.stop_requested()) throw OperationCanceled();
}

} // namespace Tarnfetch::Core
