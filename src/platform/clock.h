// Wall-clock time of day, monotonic sleeping, and the calling thread's CPU
// time.
#pragma once

#include <cstdint>
#include <string>

// The local time of day from the system's time-zone setting, "HH:MM:SS".
std::string timeOfDay();

// Sleeps for the given number of nanoseconds on a monotonic clock; zero or
// negative returns at once.
void sleepNanos(int64_t nanos);

// CPU time (user and system) the calling thread has used since it started,
// in nanoseconds. On Windows the count moves in scheduler ticks (about
// 15.6 ms), so a short stretch may read as zero or as a whole tick.
int64_t threadCpuNanos();
