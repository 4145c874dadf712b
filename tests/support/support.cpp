// The test-support library's headers are header-only; this file gives the library an object.
#include "support/log_capture.hpp"
#include "support/test_servers.hpp"
