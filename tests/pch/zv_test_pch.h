// The headers most test files include, compiled once for all of them (see
// tests/CMakeLists.txt): a test file spent a tenth to a quarter of its compile
// time on GoogleTest's and the standard library's headers alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
