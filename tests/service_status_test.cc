// The health and the metrics as the journal's reports and the service's
// state make them, read in-process.
#include "api/service_status.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "api/handler_types.h"
#include "db/journal/durability_report.h"
#include "db/store/store.h"

namespace {

using std::chrono::milliseconds;

// Checks the health reply and the metrics text against reports made by hand: a test calls
// set_service_state and the note_ functions, then reads what health_reply and metrics_exposition
// make of them. The reported state is shared by the whole process, so the fixture sets a serving
// state and a fresh journal before each test and starts the journal anew afterwards. Replies are
// parsed as JSON and compared whole, so a key too many fails as surely as a wrong value.
json_t body_of(const status_reply_t& reply) { return json_t::parse(reply.body); }

class ServiceStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The lock ends with this block, before the journal and the service state are set. An
            // empty store gets its index here; one left filled by another test is used as it is.
            mutex_lock lock(db_mutex);
            if (dbsize() == 0) init_faiss_db();
        }
        // The 45 bytes are the base that the details test counts from.
        note_journal_started(45);
        set_service_state(service_state::serving);
    }
    void TearDown() override { note_journal_started(0); }
};

TEST_F(ServiceStatusTest, HealthIsUnavailableWhileStartingStoppingOrTheJournalFails) {
    struct case_t {
        const char* name;
        service_state state;
        bool journal_fails;
        int status;
        const char* reason;
    } cases[] = {
        {"serving", service_state::serving, false, 200, nullptr},
        {"starting", service_state::starting, false, 503, "starting"},
        {"stopping", service_state::stopping, false, 503, "stopping"},
        {"journal failing", service_state::serving, true, 503, "the journal cannot be written"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        set_service_state(c.state);
        // The state stays serving in this row, so the 503 can come from the journal alone.
        if (c.journal_fails) note_journal_failed("Unable to write the journal home.journal");
        const status_reply_t reply = health_reply(false);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.content_type, "application/json");
        json_t expected = {{"status", c.reason == nullptr ? "ok" : "unavailable"}};
        if (c.reason != nullptr) expected["reason"] = c.reason;
        EXPECT_EQ(body_of(reply), expected);
        EXPECT_EQ(reply.body.back(), '\n');
        // Starting the journal again drops the reported failure, so a row placed after a failing
        // one would not inherit it.
        note_journal_started(45);
    }
}

TEST_F(ServiceStatusTest, DetailsTellTheStoreTheJournalAndTheLastCheckpoint) {
    json_t health = body_of(health_reply(true));
    // The store admits dblimit + 1 entries, and that is the figure reported.
    EXPECT_EQ(health["limit"], size_t{dblimit} + 1);
    EXPECT_EQ(health["journal_bytes"], 45);
    EXPECT_FALSE(health.contains("journal_failure"));

    // Synced bytes add to the starting size: 45 + 100 gives the 145 expected below.
    note_journal_synced(100, milliseconds(2));
    note_checkpoint(true, milliseconds(250));
    note_journal_failed("Unable to write the journal home.journal: No space left on device");
    health = body_of(health_reply(true));
    EXPECT_EQ(health["journal_bytes"], 145);
    EXPECT_DOUBLE_EQ(health["last_checkpoint"]["seconds"].get<double>(), 0.25);
    EXPECT_GT(health["last_checkpoint"]["unix_time"].get<double>(), 1.7e9);
    EXPECT_EQ(health["journal_failure"],
              "Unable to write the journal home.journal: No space left on device");
    // Without the token none of it shows.
    EXPECT_EQ(body_of(health_reply(false)),
              json_t({{"reason", "the journal cannot be written"}, {"status", "unavailable"}}));
}

TEST_F(ServiceStatusTest, MetricsFollowTheReportsAndCountOtherPathsTogether) {
    request_metrics requests;
    requests.track({"/search_embedding"});
    requests.observe("/search_embedding", request_outcome::ok, milliseconds(3));
    // The quote in this path would end a label value early if the path were written out; untracked
    // paths are counted under "other" instead.
    requests.observe("/x\"y", request_outcome::invalid_endpoint, milliseconds(0));
    requests.observe("/z", request_outcome::invalid_endpoint, milliseconds(0));
    note_journal_failed("full");
    const std::string text = metrics_exposition(requests, front_door_counts_t{});
    // Matches a whole line, so an expected value of 1 is not satisfied by 10.
    const auto has = [&text](const std::string& line) {
        return text.find("\n" + line + "\n") != std::string::npos;
    };
    EXPECT_TRUE(has("vistrel_requests_total{endpoint=\"/search_embedding\",outcome=\"ok\"} 1"));
    EXPECT_TRUE(has("vistrel_requests_total{endpoint=\"other\",outcome=\"invalid_endpoint\"} 2"));
    EXPECT_EQ(text.find("/x"), std::string::npos);
    // Buckets are cumulative upper bounds in seconds: 3 ms is 0.003, above 0.0025 and within
    // 0.005.
    EXPECT_TRUE(
        has("vistrel_request_duration_seconds_bucket{endpoint=\"/search_embedding\","
            "le=\"0.0025\"} 0"));
    EXPECT_TRUE(
        has("vistrel_request_duration_seconds_bucket{endpoint=\"/search_embedding\","
            "le=\"0.005\"} 1"));
    EXPECT_TRUE(has("vistrel_journal_failing 1"));
    EXPECT_TRUE(has("vistrel_healthy 0"));
}

}  // namespace
