// Wall-clock time of day and monotonic sleeping.
#pragma once

#include <cstdint>
#include <string>

// The local time of day from the system's time-zone setting, "HH:MM:SS".
std::string timeOfDay();

// Sleeps for the given number of nanoseconds on a monotonic clock; zero or
// negative returns at once.
void sleepNanos(int64_t nanos);
