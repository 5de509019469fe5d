/*
 * Defines the package version text once, as a compile-time constant.
 */
#pragma once

namespace quiltra {
inline constexpr const char* kVersion = "0.1.0";
}
