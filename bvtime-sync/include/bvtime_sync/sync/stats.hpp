#pragma once

// The clock estimators the sync engine owns.
#include "bvtime_sync/sync/stats/best_n.hpp"
#include "bvtime_sync/sync/stats/convergence_detector.hpp"
#include "bvtime_sync/sync/stats/frequency_estimator.hpp"
#include "bvtime_sync/sync/stats/offset_estimator.hpp"
#include "bvtime_sync/sync/stats/rtt_ewma.hpp"
#include "bvtime_sync/sync/stats/rtt_floor.hpp"
