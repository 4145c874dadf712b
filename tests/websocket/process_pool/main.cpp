// Worker processes are forked before anything else runs, while the process has one thread.
#include <corvane/process_pool.hpp>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    corvane::start_worker_processes(2);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
