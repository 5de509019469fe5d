/*
 * Pacing arithmetic for the background worker; both results are clamped at zero.
 */
#include "quiltra/core/dispatcher_core.hpp"

namespace quiltra::core {

double pacing_remaining(double min_interval_s, double t0, double now) {
    // NaN fails this test too, so it means no pacing.
    if (!(min_interval_s > 0.0)) return 0.0;
    const double remaining = min_interval_s - (now - t0);
    return remaining > 0.0 ? remaining : 0.0;
}

double normalized_interval(double interval_s) { return interval_s > 0.0 ? interval_s : 0.0; }

}  // namespace quiltra::core
