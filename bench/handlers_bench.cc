// In-process costs of the request path: parsing the body (the JSON library's
// own parse against the service's parse step), a batch save of 50 embeddings
// parse included, each handler as the dispatcher calls it (with its own copy
// of the parsed request) over a full store, dump and load of the full store,
// and web_server::on_request end to end, with what counting a request for
// the metrics costs.
//
// The handlers write to standard output, so main() points standard output at
// /dev/null (the writes still happen, as in the service) and prints the
// results on a duplicate of the original descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/embedding_batch.h"
#include "api/embedding_handlers.h"
#include "api/endpoints.h"
#include "api/maintenance_handlers.h"
#include "api/request_body.h"
#include "api/service_status.h"
#include "api/web_server.h"
#include "db/store/store.h"
#include "http/request_reader.h"

namespace {

constexpr size_t full_store = 51;
constexpr int64_t probe_entry = 7;  // an entry holding a real descriptor

// Real face descriptors first, then random vectors up to the store's limit.
std::vector<embedding_t> descriptors;
std::vector<std::string> tags;

std::string data_file() {
    if (const char* dir = std::getenv("VISTREL_TEST_DATA")) {
        return std::string(dir) + "/face-descriptors.json";
    }
    return VISTREL_BENCH_DESCRIPTORS;
}

void load_descriptors() {
    std::ifstream in(data_file());
    if (!in) throw std::runtime_error("cannot open " + data_file());
    const json_t faces = json_t::parse(in);
    for (const json_t& face : faces) {
        if (descriptors.size() + 1 == full_store) break;
        descriptors.push_back(face.at("descriptor").get<embedding_t>());
        tags.push_back(face.at("person").is_string() ? face.at("person").get<std::string>()
                                                     : std::string("unknown"));
    }
    for (int i = 0; descriptors.size() + 1 < full_store; ++i) {
        descriptors.push_back(get_rand_embedding());
        tags.push_back("random_" + std::to_string(i));
    }
}

// Entry 0 is the placeholder the service starts with; entries 1..50 follow,
// and the index covers all 51, as after /reindex in the service.
void fill_store() {
    mutex_lock lock(db_mutex);
    clear_db();
    insert_db(get_rand_embedding(), "");
    for (size_t i = 0; i < descriptors.size(); ++i) insert_db(descriptors[i], tags[i]);
    init_faiss_db();
    if (dbsize() != full_store) throw std::logic_error("the store is not full");
}

// A client's body: float32 values widened to double and printed in full,
// about 2.7 KB for 128 values.
std::string embedding_body(const embedding_t& values) {
    return json_t{{"embedding", std::vector<double>(values.begin(), values.end())}}.dump();
}

const std::string& search_body() {
    static const std::string body = embedding_body(descriptors[probe_entry - 1]);
    return body;
}

const std::string& get_body() {
    static const std::string body = json_t{{"index", probe_entry}}.dump();
    return body;
}

bool finds_probe(const json_t& reply) {
    return reply.contains("index") && reply["index"] == probe_entry;
}

// A batch save of all 50 descriptors with their tags, about 137 KB.
const std::string& batch_body() {
    static const std::string body = [] {
        json_t embeddings = json_t::array();
        for (const embedding_t& values : descriptors) {
            embeddings.push_back(std::vector<double>(values.begin(), values.end()));
        }
        return json_t{{"embeddings", embeddings}, {"metas", tags}}.dump();
    }();
    return body;
}

// Before and after: the JSON library's own parse, and the service's parse
// step (simdjson, converted to the same value).
json_t parse_with_nlohmann(const std::string& body) { return json_t::parse(body); }

void BM_ParseSearchBody(benchmark::State& state, json_t (*parse)(const std::string&)) {
    if (parse(search_body()) != json_t::parse(search_body())) state.SkipWithError("wrong value");
    for (auto _ : state) benchmark::DoNotOptimize(parse(search_body()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * search_body().size()));
}
// Judged by the median of three: bench/run.sh compares before and after.
BENCHMARK_CAPTURE(BM_ParseSearchBody, nlohmann, parse_with_nlohmann)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ParseSearchBody, parse_request_body, parse_request_body)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The whole of a batch save as the dispatcher runs it, parse included, into
// a store holding only the placeholder; the 50 entries are taken off again
// between iterations, outside the timing.
void BM_BatchSave(benchmark::State& state, json_t (*parse)(const std::string&)) {
    const auto empty_store = [] {
        mutex_lock lock(db_mutex);
        clear_db();
        insert_db(get_rand_embedding(), "");
    };
    empty_store();
    if (save_embedding(parse(batch_body())) != json_t{{"index", int64_t{full_store - 1}}}) {
        state.SkipWithError("wrong batch save reply");
    }
    for (auto _ : state) {
        state.PauseTiming();
        empty_store();
        state.ResumeTiming();
        benchmark::DoNotOptimize(save_embedding(parse(batch_body())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch_body().size()));
    fill_store();
}
BENCHMARK_CAPTURE(BM_BatchSave, nlohmann, parse_with_nlohmann)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BatchSave, parse_request_body, parse_request_body)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// A body above largest_simdjson_body, as a client enrolling many faces sends:
// 1000 embeddings (about 2.7 MB), read into vectors and tags the general way
// (the JSON library's parse, then its conversion) and by the body handler's
// reader, straight into the vectors.
const std::string& large_batch_body() {
    static const std::string body = [] {
        json_t embeddings = json_t::array();
        json_t metas = json_t::array();
        for (size_t i = 0; embeddings.size() < 1000; ++i) {
            const embedding_t& values = descriptors[i % descriptors.size()];
            embeddings.push_back(std::vector<double>(values.begin(), values.end()));
            metas.push_back("person " + std::to_string(i));
        }
        std::string text = json_t{{"embeddings", embeddings}, {"metas", metas}}.dump();
        text.reserve(text.size() + body_spare_bytes);
        return text;
    }();
    return body;
}

void BM_ReadLargeBatchGenerally(benchmark::State& state) {
    for (auto _ : state) {
        json_t request = json_t::parse(large_batch_body());
        benchmark::DoNotOptimize(request["embeddings"].get<std::vector<embedding_t>>());
        benchmark::DoNotOptimize(request["metas"].get<std::vector<std::string>>());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * large_batch_body().size()));
}
BENCHMARK(BM_ReadLargeBatchGenerally)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_ReadLargeBatchFromBody(benchmark::State& state) {
    if (!read_embedding_batch(large_batch_body())) state.SkipWithError("batch not read");
    for (auto _ : state) benchmark::DoNotOptimize(read_embedding_batch(large_batch_body()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * large_batch_body().size()));
}
BENCHMARK(BM_ReadLargeBatchFromBody)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_SearchEmbedding(benchmark::State& state) {
    fill_store();
    const json_t request = json_t::parse(search_body());
    if (!finds_probe(search_embedding(request))) state.SkipWithError("wrong search reply");
    for (auto _ : state) benchmark::DoNotOptimize(search_embedding(request));
}
BENCHMARK(BM_SearchEmbedding);

void BM_GetEmbedding(benchmark::State& state) {
    fill_store();
    const json_t request = json_t::parse(get_body());
    if (get_embedding(request)["embedding"].size() != static_cast<size_t>(dim)) {
        state.SkipWithError("wrong get reply");
    }
    for (auto _ : state) benchmark::DoNotOptimize(get_embedding(request));
}
BENCHMARK(BM_GetEmbedding);

// The store is kept one short of full: every save fills it, and the new entry
// is taken off again (a few pointer moves) so that no save ever fails.
void BM_SaveEmbedding(benchmark::State& state) {
    fill_store();
    const auto drop_newest = [] {
        mutex_lock lock(db_mutex);
        db.resize(db.size() - static_cast<size_t>(dim));
        dbids.pop_back();
        dbmeta.pop_back();
    };
    drop_newest();
    json_t request = json_t::parse(search_body());
    request["meta"] = "bench";
    if (save_embedding(request) != json_t{{"index", int64_t{full_store - 1}}}) {
        state.SkipWithError("wrong save reply");
    }
    drop_newest();
    for (auto _ : state) {
        benchmark::DoNotOptimize(save_embedding(request));
        drop_newest();
    }
    fill_store();
}
BENCHMARK(BM_SaveEmbedding);

void BM_Reindex(benchmark::State& state) {
    fill_store();
    for (auto _ : state) benchmark::DoNotOptimize(reindex(json_t()));
}
BENCHMARK(BM_Reindex)->MeasureProcessCPUTime()->UseRealTime();

// What a connection thread costs with nothing in it: the baseline for the
// fresh-thread figures below.
void BM_FreshThreadOnly(benchmark::State& state) {
    for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_FreshThreadOnly)->MeasureProcessCPUTime()->UseRealTime();

double cpu_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Every request runs on a new connection thread. other_threads_cpu is the CPU
// time per call spent by threads other than the one calling reindex (an
// OpenMP team working or spinning, plus starting and joining the thread);
// compare it with BM_FreshThreadOnly. idle_cpu_share is the CPU the process
// burns, as a share of one core, in the 50 ms after one more call while its
// thread lives on (the HTTP library may keep a connection thread for the next
// connection): a team left waiting for that thread would spin then.
void BM_ReindexFreshThread(benchmark::State& state) {
    fill_store();
    double calling_threads_cpu = 0;
    const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (auto _ : state) {
        std::thread([&calling_threads_cpu] {
            benchmark::DoNotOptimize(reindex(json_t()));
            calling_threads_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        }).join();
    }
    const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
    state.counters["other_threads_cpu"] = benchmark::Counter(
        (process_cpu - calling_threads_cpu) / static_cast<double>(state.iterations()));

    double idle_share = 0;
    std::thread([&idle_share] {
        benchmark::DoNotOptimize(reindex(json_t()));
        constexpr double window = 0.05;
        const double before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        idle_share = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - before) / window;
    }).join();
    state.counters["idle_cpu_share"] = idle_share;
}
// Repeated, and judged by the median, because one figure of real time on a
// shared machine says more about the neighbours than about the rebuild.
BENCHMARK(BM_ReindexFreshThread)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_SearchEmbeddingFreshThread(benchmark::State& state) {
    fill_store();
    const json_t request = json_t::parse(search_body());
    for (auto _ : state) {
        std::thread([&request] { benchmark::DoNotOptimize(search_embedding(request)); }).join();
    }
}
BENCHMARK(BM_SearchEmbeddingFreshThread)->MeasureProcessCPUTime()->UseRealTime();

std::string temp_dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/vistrel-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temp dir");
        return pattern;
    }();
    return dir;
}

std::string pair_base() { return temp_dir() + "/full"; }

void BM_DumpDatabase(benchmark::State& state) {
    fill_store();
    const json_t request{{"filename", pair_base()}};
    if (dump_database(request)["message"] != "ok") state.SkipWithError("dump failed");
    for (auto _ : state) benchmark::DoNotOptimize(dump_database(request));
}
BENCHMARK(BM_DumpDatabase)->UseRealTime();

void BM_LoadDatabase(benchmark::State& state) {
    fill_store();
    const json_t request{{"filename", pair_base()}};
    if (dump_database(request)["message"] != "ok") state.SkipWithError("dump failed");
    if (load_database(request) != json_t{{"message", "ok"}} || dbsize() != full_store) {
        state.SkipWithError("load failed");
    }
    for (auto _ : state) benchmark::DoNotOptimize(load_database(request));
}
BENCHMARK(BM_LoadDatabase)->UseRealTime();

void BM_SerializeGetReply(benchmark::State& state) {
    fill_store();
    const json_t reply = get_embedding(json_t::parse(get_body()));
    for (auto _ : state) benchmark::DoNotOptimize(reply.dump());
}
BENCHMARK(BM_SerializeGetReply);

void on_request_bench(benchmark::State& state, const std::string& path, const std::string& body,
                      const std::string& must_contain) {
    fill_store();
    web_server server;
    register_endpoints(server.api_map);
    register_body_handlers(server.body_handlers);
    dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 40000, 5100);
    incoming.request_type = "POST";
    incoming.path = path;
    incoming.body = body;
    dlib::outgoing_things outgoing;
    const std::string reply = server.on_request(incoming, outgoing);
    if (reply.find(must_contain) == std::string::npos) state.SkipWithError(reply.c_str());
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    for (auto _ : state) benchmark::DoNotOptimize(server.on_request(incoming, outgoing));
}

void BM_OnRequestSearch(benchmark::State& state) {
    on_request_bench(state, "/search_embedding", search_body(),
                     "\"index\":" + std::to_string(probe_entry));
}
BENCHMARK(BM_OnRequestSearch);

void BM_OnRequestGet(benchmark::State& state) {
    on_request_bench(state, "/get_embedding", get_body(), "\"embedding\":[");
}
BENCHMARK(BM_OnRequestGet);

// What the dispatcher adds to every request for the metrics: the clock read
// twice and the request counted under its path, against BM_OnRequestSearch.
void BM_RequestCounting(benchmark::State& state) {
    web_server server;
    register_endpoints(server.api_map);
    request_metrics requests;
    std::vector<std::string> paths;
    for (const auto& row : server.api_map) paths.push_back(row.first);
    requests.track(paths);
    const std::string path = "/search_embedding";
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        requests.observe(path, request_outcome::ok, std::chrono::steady_clock::now() - began);
    }
}
BENCHMARK(BM_RequestCounting);

void remove_temp_files() {
    for (const char* suffix : {".index", ".db"}) std::remove((pair_base() + suffix).c_str());
    rmdir(temp_dir().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int results_fd = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (results_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        std::perror("redirecting standard output");
        return 1;
    }
    close(null_fd);
    __gnu_cxx::stdio_filebuf<char> results_buf(results_fd, std::ios::out);
    std::ostream results(&results_buf);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        load_descriptors();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&results);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    remove_temp_files();
    results.flush();
    return 0;
}
