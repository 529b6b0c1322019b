// The reply of a control call that fails, as Device's dispatch
// (device.cpp) and its answers (device_queries.cpp) both make it. Internal
// to the device layer: no file outside Device's own includes it.
//
// A pure function of its argument, safe on any thread.
#pragma once

#include <cstdint>

#include "halvorn/device/device.h"

namespace halvorn::device_detail {

// The reply of a control call that failed: its status, and no output.
inline Reply failed(std::uint32_t status) { return Reply{status, {}}; }

}  // namespace halvorn::device_detail
