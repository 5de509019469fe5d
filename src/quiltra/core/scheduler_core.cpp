// The timer walk is a template (scheduler_core.hpp); this unit keeps it compiled on its own.
#include "quiltra/core/scheduler_core.hpp"
