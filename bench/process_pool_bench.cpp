// Round trip of a trivial cpu_bound job through a worker process: the job is packed, written
// to the worker's socket, resolved and run there, and its outcome read back.
#include "websocket/cpu_target.hpp"
#include "websocket/process_pool/process_pool.hpp"

#include <corvane/process_pool.hpp>

#include <benchmark/benchmark.h>

#include <future>

namespace {

const corvane::RpcFunctionPtr square = [] {
    auto f = corvane::RpcFunction::plain({"x"}, [](const corvane::Value&, const corvane::Value& args) {
        return corvane::CallResult(args.at("x").get<double>() * args.at("x").get<double>());
    });
    f->module_name = "bench";
    f->qualname = "square";
    return f;
}();

void BM_ProcessPoolRoundTrip(benchmark::State& state) {
    const corvane::Value job = corvane::Value::array({"bench", "square", false, corvane::Value::array(), {{"x", 3}}});
    for (auto _ : state) {
        std::promise<corvane::Value> done;
        auto outcome = done.get_future();
        corvane::detail::submit_cpu_bound_job(job, [&](corvane::Value v) { done.set_value(std::move(v)); });
        benchmark::DoNotOptimize(outcome.get());
    }
}
BENCHMARK(BM_ProcessPoolRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    corvane::detail::set_cpu_target_resolver([](const std::string&, const std::string&) { return square; });
    corvane::start_worker_processes(1);  // before any thread exists
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
