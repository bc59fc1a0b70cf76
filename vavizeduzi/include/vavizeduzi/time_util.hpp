#pragma once
// time_util::unix_now_secs lives with the process-wide clock.
#include "vavizeduzi/clock.hpp"
